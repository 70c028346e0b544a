// Parses PowerShell scripts with the PowerShell grammar of tree-sitter (its WebAssembly runtime and
// the grammar's prebuilt WebAssembly, which scripts/bootstrap installs) and prints each ERROR and
// MISSING node, one a line: "<script>\t<kind> <type> at <line>:<column>".
// Usage: node parse-powershell.cjs <parser folder> <script>...
// Exit 0: every script parsed clean; 1: some did not; 2: no parser could be loaded.
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

async function main() {
    const [folder, ...scripts] = process.argv.slice(2);
    let parser;
    try {
        const load = createRequire(path.join(path.resolve(folder), 'package.json'));
        const { Parser, Language } = load('web-tree-sitter');
        await Parser.init();
        const language = await Language.load(load.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
        parser = new Parser();
        parser.setLanguage(language);
    } catch (error) {
        process.stderr.write(`no PowerShell parser in ${folder}: ${error.message}\n`);
        return 2;
    }
    let clean = true;
    for (const script of scripts) {
        let text = fs.readFileSync(script, 'utf8');
        if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);  // as PowerShell reads a byte order mark
        const tree = parser.parse(text);
        const walk = (node) => {
            if (node.isError || node.isMissing) {
                clean = false;
                const at = `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
                process.stdout.write(`${script}\t${node.isMissing ? 'MISSING' : 'ERROR'} ${node.type} at ${at}\n`);
            }
            for (const child of node.children) walk(child);
        };
        walk(tree.rootNode);
        tree.delete();
    }
    return clean ? 0 : 1;
}

main().then((code) => process.exit(code));
