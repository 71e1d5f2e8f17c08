// A small static server for the page, standing in for the product's asset store: every path is
// answered with the page the build assembled (VELMORIND_PAGE, set by run.sh). The build's domain
// placeholder is filled in as the asset packer would, except under /raw/, which serves the page
// without it. Requests to .../ping are a probe for code that must never run (it answers 204 and is
// recorded).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_PATH = process.env.VELMORIND_PAGE || path.resolve(here, '../../build/page/index.html');
export const PLACEHOLDER = '@VELMORIND_DOMAINS_JSON@';
export const TEST_DOMAINS = ['example.test', 'sample.test'];

export async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    requests.push(url.pathname + url.search);
    if (url.pathname.endsWith('/ping')) {
      res.writeHead(204, { 'Cache-Control': 'no-store' });
      res.end();
      return;
    }
    if (url.pathname.endsWith('/favicon.ico')) {
      res.writeHead(404);
      res.end();
      return;
    }
    let page = fs.readFileSync(PAGE_PATH, 'utf8');
    if (!url.pathname.startsWith('/raw/')) {
      page = page.split(PLACEHOLDER).join(JSON.stringify(TEST_DOMAINS));
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
