// Serves the front end's folder on 127.0.0.1 the way the native host serves its asset table: exact
// paths, then the ".html" and "/index.html" variants, then the start page; content types by extension;
// the page's content security policy on every HTML answer. It records the path of every request in the
// order they arrive (`requests`), and can hold back the answer to one path until a set of others has
// been asked for (`holdUntilRequested`), which shows whether the page asks for them without waiting
// for that answer.

import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const distRoot = fileURLToPath(new URL('../../../ui/dist/', import.meta.url));

export const contentSecurityPolicy = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "media-src 'self' blob:",
  "font-src 'self'",
  "connect-src 'self' ipc: http://ipc.localhost",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-src 'none'",
  "form-action 'none'",
].join('; ');

const contentTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

async function fileAt(relative) {
  const full = path.resolve(distRoot, `.${relative}`);
  if (full !== distRoot && !full.startsWith(distRoot)) return null;
  try {
    const info = await stat(full);
    return info.isFile() ? full : null;
  } catch {
    return null;
  }
}

async function resolveAsset(pathname) {
  for (const candidate of [pathname, `${pathname}.html`, `${pathname.replace(/\/$/, '')}/index.html`, '/index.html']) {
    const found = await fileAt(candidate);
    if (found) return found;
  }
  return null;
}

export async function startServer() {
  /** @type {string[]} */
  const requests = [];
  const holds = [];
  const server = createServer(async (request, response) => {
    let pathname = '/';
    try {
      pathname = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    } catch {
      pathname = '/';
    }
    requests.push(pathname);
    for (const hold of holds) hold.seen(pathname);
    for (const hold of holds.filter((candidate) => candidate.path === pathname)) await hold.opened;
    const file = await resolveAsset(pathname);
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    const type = contentTypes[path.extname(file)] ?? 'application/octet-stream';
    const headers = { 'content-type': type, 'x-content-type-options': 'nosniff', 'cache-control': 'no-store' };
    if (type === 'text/html') headers['content-security-policy'] = contentSecurityPolicy;
    response.writeHead(200, headers).end(await readFile(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    // Holds every answer to `held` until each path in `wanted` has been asked for since this call, or
    // until `limitMs` has passed. Resolves once it opens: true when every wanted path was asked for.
    holdUntilRequested(held, wanted, limitMs) {
      const missing = new Set(wanted);
      let open;
      const hold = { path: held, opened: new Promise((resolve) => (open = resolve)), seen: null };
      const timer = setTimeout(() => open(false), limitMs);
      const check = () => {
        if (missing.size > 0) return;
        clearTimeout(timer);
        open(true);
      };
      hold.seen = (pathname) => {
        missing.delete(pathname);
        check();
      };
      holds.push(hold);
      check();
      return hold.opened.finally(() => holds.splice(holds.indexOf(hold), 1));
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
