// The front end's structure: its modules type-check against the shared contract (ui/types), each can
// be imported without a document, only the bridge touches the host's objects, the gateway is reached
// only by the shell and through the workspace's request, no module parses text as markup, and the
// static imports form no cycle.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repository = fileURLToPath(new URL('../../', import.meta.url));
const dist = path.join(repository, 'ui/dist');

async function modules(folder = dist) {
  const found = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) found.push(...(await modules(full)));
    else if (entry.name.endsWith('.js') && entry.name !== 'theme.js') found.push(full);
  }
  return found.sort();
}

const sources = new Map();
for (const file of await modules()) sources.set(path.relative(dist, file), await readFile(file, 'utf8'));

// Comments say what the code does with the host; only code counts here.
function code(source) {
  return source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1');
}

// The names a module imports from the bridge.
function bridgeImports(source) {
  const names = [];
  for (const match of source.matchAll(/import\s*\{([^}]*)\}\s*from\s*['"]\.{1,2}\/(?:messenger\/)?bridge\.js['"]/g)) {
    names.push(...match[1].split(',').map((name) => name.trim().split(/\s+as\s+/)[0]).filter(Boolean));
  }
  return names;
}

test('the modules type-check against the shared contract', () => {
  const tsc = path.join(repository, 'node_modules/typescript/bin/tsc');
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(repository, 'ui/tsconfig.json')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

test('every module can be imported without a document', async () => {
  for (const name of sources.keys()) await import(pathToFileURL(path.join(dist, name)).href);
});

test("only the bridge touches the host's objects", () => {
  const touching = [...sources].filter(([, source]) => /__KIVRA(_INTERNALS)?__/.test(code(source))).map(([name]) => name);
  assert.deepEqual(touching, ['messenger/bridge.js']);
});

test('only the shell and the workspace request call the gateway', () => {
  const callers = [...sources].filter(([, source]) => bridgeImports(source).includes('gateway')).map(([name]) => name);
  assert.deepEqual(callers, ['messenger/app.js', 'messenger/workspace.js']);
  const workspace = code(sources.get('messenger/workspace.js'));
  assert.equal([...workspace.matchAll(/\bgateway\(/g)].length, 1, 'the workspace calls the gateway in request only');
});

test('no module reaches the network itself or parses text as markup', () => {
  const forbidden = /\b(fetch|XMLHttpRequest|WebSocket|EventSource|DOMParser|eval|Function)\s*\(|\.(innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write/;
  const offenders = [...sources].filter(([, source]) => forbidden.test(code(source))).map(([name]) => name);
  assert.deepEqual(offenders, []);
});

// The static imports of a module, as paths relative to ui/dist.
function staticImports(name) {
  const found = [];
  for (const match of code(sources.get(name)).matchAll(/^\s*import\s[^;]*?\bfrom\s*['"](\.{1,2}\/[^'"]+)['"]/gm)) {
    found.push(path.posix.normalize(path.posix.join(path.posix.dirname(name), match[1])));
  }
  return found;
}

test('the start page preloads every module the entry point imports, and nothing else', async () => {
  // Without the hints the page fetches its module graph one level at a time, a round trip per level.
  const page = await readFile(path.join(dist, 'index.html'), 'utf8');
  const entry = page.match(/<script type="module" src="\.\/([^"]+)"><\/script>/);
  assert.ok(entry, 'the start page loads one entry module');
  const reachable = new Set();
  const pending = [entry[1]];
  while (pending.length > 0) {
    for (const imported of staticImports(pending.pop())) {
      if (!reachable.has(imported)) pending.push(imported), reachable.add(imported);
    }
  }
  reachable.delete(entry[1]);
  const preloaded = [...page.matchAll(/<link rel="modulepreload" href="\.\/([^"]+)">/g)].map((match) => match[1]);
  assert.deepEqual([...preloaded].sort(), [...reachable].sort());
  assert.equal(new Set(preloaded).size, preloaded.length, 'each module is preloaded once');
});

test('the first view loads without the signed-in screen, which the entry point imports once it is needed', () => {
  // The start page's static graph is what the page compiles and runs before its first command; the
  // workspace and the conversation modules stay out of it and arrive by a dynamic import.
  const reachable = new Set(['messenger/app.js']);
  const pending = ['messenger/app.js'];
  while (pending.length > 0) {
    for (const imported of staticImports(pending.pop())) {
      if (!reachable.has(imported)) pending.push(imported), reachable.add(imported);
    }
  }
  assert.deepEqual([...reachable].sort(), ['messenger/app.js', 'messenger/auth.js', 'messenger/bridge.js', 'messenger/dom.js', 'messenger/model.js', 'messenger/text.js']);
  const dynamic = [...code(sources.get('messenger/app.js')).matchAll(/\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g)]
    .map((match) => path.posix.normalize(path.posix.join('messenger', match[1])));
  assert.deepEqual(dynamic, ['messenger/workspace.js']);
});

// Every module `name` imports statically, directly or through another, as paths relative to ui/dist.
function importedFrom(name) {
  const reachable = new Set();
  const pending = [name];
  while (pending.length > 0) {
    for (const imported of staticImports(pending.pop())) {
      if (!reachable.has(imported)) pending.push(imported), reachable.add(imported);
    }
  }
  return reachable;
}

test("the entry point preloads exactly the workspace's modules that the first view has not loaded", async () => {
  // A list that misses a module brings back a round trip per import level; one that names a module the
  // workspace no longer imports fetches it for nothing.
  const { workspaceModules } = await import(pathToFileURL(path.join(dist, 'messenger/app.js')).href);
  const listed = workspaceModules.map((module) => path.posix.normalize(path.posix.join('messenger', module)));
  const firstView = importedFrom('messenger/app.js');
  const workspace = new Set(['messenger/workspace.js', ...importedFrom('messenger/workspace.js')]);
  const expected = [...workspace].filter((name) => !firstView.has(name) && name !== 'messenger/app.js');
  assert.deepEqual([...listed].sort(), expected.sort());
  assert.equal(new Set(listed).size, listed.length, 'each module is listed once');
  // A module the workspace imports only when it is used is already part of the static graph.
  for (const name of workspace) {
    for (const match of code(sources.get(name)).matchAll(/\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g)) {
      const imported = path.posix.normalize(path.posix.join(path.posix.dirname(name), match[1]));
      assert.ok(workspace.has(imported), `${name} imports ${imported} later`);
    }
  }
});

test("the modules' static imports form no cycle", () => {
  // A module split off another takes the owner it works for as an argument, never by importing it back:
  // in a cycle one of the two runs before the other has defined its constants.
  const cycles = [];
  const state = new Map();
  const visit = (name, trail) => {
    if (state.get(name) === 'done') return;
    if (state.get(name) === 'open') return void cycles.push([...trail.slice(trail.indexOf(name)), name].join(' → '));
    state.set(name, 'open');
    for (const imported of staticImports(name)) if (sources.has(imported)) visit(imported, [...trail, name]);
    state.set(name, 'done');
  };
  for (const name of sources.keys()) visit(name, []);
  assert.deepEqual(cycles, []);
});
