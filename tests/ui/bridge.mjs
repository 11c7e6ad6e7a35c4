// A stand-in for the desktop shell's command channel: mirq-testhost runs the real services, and a
// small HTTP server on 127.0.0.1 carries the page's commands to it and its events back. Only the
// page origin may call, with this run's token, on this server's own Host.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';

export const PAGE_ORIGIN = 'http://mirq.localhost';

export class Bridge {
  static async start({ testhost, env }) {
    const b = new Bridge(testhost, env);
    await b.listen();
    return b;
  }

  constructor(testhost, env) {
    this.token = randomBytes(32).toString('hex');
    this.pending = new Map();
    // Answers the tests put in place of the services' own: cmd -> (args, real) => {ok} or {err}.
    this.overrides = new Map();
    this.streams = new Set();
    this.events = [];
    this.eventWaiters = [];
    this.nextId = 1;
    this.stderr = '';
    this.proc = spawn(testhost, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.proc.stdin.on('error', () => {});
    createInterface({ input: this.proc.stdout }).on('line', (line) => this.fromHost(line));
    this.proc.on('exit', () => {
      for (const { resolve } of this.pending.values()) resolve({ err: 'Mirq stopped.' });
      this.pending.clear();
    });
    this.server = createServer((req, res) => this.serve(req, res));
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      this.origin = `http://127.0.0.1:${this.port}`;
      resolve();
    }));
  }

  fromHost(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if ('event' in msg) {
      this.record({ event: msg.event, payload: msg.payload });
      this.emit(msg.event, msg.payload);
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    p.resolve('err' in msg ? { err: msg.err } : { ok: msg.ok });
  }

  // An event to every page, as the shell delivers the services' events; tests also send what the
  // services would never send.
  emit(event, payload) {
    const line = `${JSON.stringify({ event, payload })}\n`;
    for (const res of this.streams) res.write(line);
  }

  record(e) {
    const i = this.eventWaiters.findIndex((w) => w.name === e.event);
    if (i >= 0) this.eventWaiters.splice(i, 1)[0].resolve(e);
    else this.events.push(e);
  }

  // Takes the oldest event of that name the services sent and no earlier wait took.
  waitEvent(name, timeoutMs = 30000) {
    const i = this.events.findIndex((e) => e.event === name);
    if (i >= 0) return Promise.resolve(this.events.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const waiter = { name, resolve: (e) => { clearTimeout(timer); resolve(e); } };
      const timer = setTimeout(() => {
        this.eventWaiters.splice(this.eventWaiters.indexOf(waiter), 1);
        reject(new Error(`no ${name} event`));
      }, timeoutMs);
      this.eventWaiters.push(waiter);
    });
  }

  // A command straight to the services, as the page would send it.
  call(cmd, args = {}) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return Promise.resolve({ err: 'Mirq stopped.' });
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, { resolve });
      this.proc.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  allowed(req) {
    return req.headers.host === `127.0.0.1:${this.port}` && req.headers.origin === PAGE_ORIGIN;
  }

  serve(req, res) {
    const cors = {
      'Access-Control-Allow-Origin': PAGE_ORIGIN,
      'Access-Control-Allow-Headers': 'content-type, x-mirq-token',
      'Access-Control-Allow-Methods': 'GET, POST',
      Vary: 'Origin',
    };
    if (!this.allowed(req)) {
      res.writeHead(403).end();
      return;
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    if (req.headers['x-mirq-token'] !== this.token) {
      res.writeHead(403, cors).end();
      return;
    }
    if (req.method === 'GET' && req.url === '/events') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/x-ndjson', 'Cache-Control': 'no-store' });
      res.write('\n');
      this.streams.add(res);
      req.on('close', () => this.streams.delete(res));
      return;
    }
    if (req.method === 'POST' && req.url === '/call') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => { body += d; });
      req.on('end', async () => {
        let call;
        try {
          call = JSON.parse(body);
        } catch {
          res.writeHead(400, cors).end();
          return;
        }
        const cmd = String(call.cmd);
        const args = call.args ?? {};
        const override = this.overrides.get(cmd);
        const answer = override ? await override(args, () => this.call(cmd, args)) : await this.call(cmd, args);
        res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
      });
      return;
    }
    res.writeHead(404, cors).end();
  }

  // Stops the services as a crash would: every later call fails.
  async kill() {
    this.proc.kill('SIGKILL');
    await this.exited;
  }

  // Ends the services as the app does at exit (end of input: the vault is flushed).
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.stdin.end();
    const result = await this.exited;
    for (const res of this.streams) res.end();
    this.streams.clear();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
    return result;
  }
}
