// A stand-in for the desktop shell's command channel: mirq-testhost runs the real services, and a
// small HTTP server on 127.0.0.1 carries the page's commands to it and its events back. Only the
// page origin may call, with this run's token, on this server's own Host.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';

export const PAGE_ORIGIN = 'http://mirq.localhost';

export const WINDOW_COMMANDS = [
  'set_collapsed', 'set_island_rect', 'focus_window', 'reposition', 'island_drag', 'reset_island_position',
  'open_settings_window', 'open_in_vscode', 'open_file', 'open_url', 'focus_terminal', 'reveal_path',
];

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
    // Every command the pages sent, in the order they made them: {cmd, args, seq, at}.
    this.calls = [];
    this.callWaiters = [];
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
      this.record({ event: msg.event, payload: msg.payload, at: performance.now() });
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

  recordCall(c) {
    this.calls.push(c);
    this.calls.sort((a, b) => a.seq - b.seq);
    for (const w of [...this.callWaiters]) {
      if (w.match(c)) {
        this.callWaiters.splice(this.callWaiters.indexOf(w), 1);
        w.resolve(c);
      }
    }
  }

  // The pages' calls of one command (or of several), in the order the pages made them.
  callsOf(...cmds) {
    return this.calls.filter((c) => cmds.includes(c.cmd));
  }

  // Waits for a call from the pages that `match` accepts (a command name or a function): the
  // first one made after the `after`-th call (by default any, those already made included).
  waitCall(match, { after = 0, timeoutMs = 10000 } = {}) {
    const test = typeof match === 'function' ? match : (c) => c.cmd === match;
    const seen = this.calls.slice(after).find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = { match: test, resolve: (c) => { clearTimeout(timer); resolve(c); } };
      const timer = setTimeout(() => {
        this.callWaiters.splice(this.callWaiters.indexOf(waiter), 1);
        reject(new Error(`no call ${typeof match === 'string' ? match : 'matching'}`));
      }, timeoutMs);
      this.callWaiters.push(waiter);
    });
  }

  // The desktop window's commands, answered as the shell answers them (mirq-testhost has no
  // windows): null, and false for focus_terminal.
  standInForWindows() {
    for (const cmd of WINDOW_COMMANDS) this.overrides.set(cmd, async () => ({ ok: cmd === 'focus_terminal' ? false : null }));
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
      // The shell's channel has no preflight; one per ten minutes keeps the bridge's cost small.
      'Access-Control-Max-Age': '600',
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
        this.recordCall({ cmd, args, seq: Number(call.seq) || 0, at: performance.now() });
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
