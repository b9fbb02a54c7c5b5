// Runs every UI test file (tests/ui/**/*.test.mjs) in node's test runner, which prints its closing
// summary. Node 20's runner takes no glob patterns, so the files are listed here.

import { spawn } from 'node:child_process';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const testsRoot = fileURLToPath(new URL('..', import.meta.url));

async function testFiles(folder) {
  const found = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory() && entry.name !== 'node_modules') found.push(...(await testFiles(full)));
    else if (entry.isFile() && entry.name.endsWith('.test.mjs')) found.push(full);
  }
  return found.sort();
}

const files = await testFiles(testsRoot);
const child = spawn(process.execPath, ['--test', ...process.argv.slice(2), ...files], { stdio: 'inherit' });
child.on('exit', (code, signal) => process.exit(signal ? 1 : code));
