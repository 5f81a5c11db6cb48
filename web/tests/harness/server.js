'use strict';
// A static server for the page files on loopback, sending the policy the app's window serves the page with
// (connect-src pointed at this origin).
const http = require('http');
const fs = require('fs');
const path = require('path');

const WEB_DIR = path.resolve(__dirname, '..', '..');

const PAGE_FILES = [
  'index.html', 'app.js', 'usb.js', 'connection-state.js', 'details-accordion.js', 'support-ui.js',
  'app-updates.js', 'native-compat.js', 'style.css', 'native-compat.css', 'app-updates.css', 'support-ui.css',
];

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
  "connect-src 'self'; object-src 'none'; base-uri 'self'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

function startServer(options = {}) {
  const dir = options.dir || WEB_DIR;
  const server = http.createServer((req, res) => {
    let name = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname).replace(/^\/+/, '');
    if (name === '') name = 'index.html';
    if (!PAGE_FILES.includes(name)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const type = TYPES[path.extname(name)];
    const headers = { 'Content-Type': type + '; charset=utf-8', 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = POLICY;
    fs.readFile(path.join(dir, name), (err, body) => {
      if (err) {
        res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(String(err));
        return;
      }
      res.writeHead(200, headers);
      res.end(body);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

module.exports = { startServer, PAGE_FILES, POLICY, WEB_DIR };
