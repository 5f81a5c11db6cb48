'use strict';
// The native side as the page sees it: window.vostelHost.invoke(command, args) with the shell's argument checks,
// answers from fixtures or from per-command / per-path / per-op handlers, held answers and a call log.
const fixtures = require('./fixtures');
const { WEB } = require('./constants');

const BINDING = '__vostelFakeHostCall';

// Marks an answer as a failure with this plain error text.
class Failure {
  constructor(text) {
    this.text = String(text);
  }
}
function fail(text) {
  return new Failure(text);
}

function notFound(command) {
  return 'Onbekende opdracht: ' + command;
}
function argumentError(argument, command) {
  return 'Argument ' + argument + ' ontbreekt of heeft een verkeerd type bij opdracht ' + command;
}

const has = (object, key) => object !== null && typeof object === 'object' && Object.prototype.hasOwnProperty.call(object, key);

// The shell's reading of the arguments, in the order of the command table; null is present.
const CHECKS = {
  api: [['path', 'string'], ['body', 'any']],
  support_api: [['input', 'any']],
  app_update_check: [['force', 'boolean']],
  app_update_download: [['confirmedRelease', 'any'], ['confirmed', 'boolean']],
  app_update_open: [],
  app_update_info: [],
};

function checkArguments(command, args) {
  for (const [name, type] of CHECKS[command]) {
    if (!has(args, name)) return argumentError(name, command);
    if (type !== 'any' && typeof args[name] !== type) return argumentError(name, command);
  }
  return null;
}

// A deferred answer: the call waits until the test settles it.
class Held {
  constructor() {
    this.calls = [];
    this.settled = false;
    this._waiters = [];
    this._pending = [];
  }
  _take(call) {
    this.calls.push(call);
    this._waiters.splice(0).forEach((w) => w());
    return new Promise((resolve) => this._pending.push(resolve));
  }
  // Resolves once at least n calls are waiting on this hold.
  arrived(n = 1) {
    if (this.calls.length >= n) return Promise.resolve();
    return new Promise((resolve) => {
      const check = () => (this.calls.length >= n ? resolve() : this._waiters.push(check));
      this._waiters.push(check);
    });
  }
  resolve(value) {
    this.settled = true;
    this._pending.splice(0).forEach((r) => r(value));
  }
  reject(text) {
    this.resolve(new Failure(text));
  }
}

class FakeHost {
  constructor() {
    this.state = fixtures.S();
    this.log = [];
    this.handlers = new Map();
    this.unexpected = [];
    this.web = WEB;
    // Calls that reached the host, and answers it gave (a held call is answered when it is settled).
    this.received = 0;
    this.answered = 0;
  }

  // Handler keys: a command ('app_update_check'), 'api:<path>' or 'support_api:<op>'.
  // A handler gets (args, call) and returns (or resolves to) the answer; fail(text) or a thrown string rejects.
  on(key, handler) {
    this.handlers.set(key, handler);
    return this;
  }
  onApi(path, handler) {
    return this.on('api:' + path, handler);
  }
  onSupport(op, handler) {
    return this.on('support_api:' + op, handler);
  }
  off(key) {
    this.handlers.delete(key);
    return this;
  }

  // Answers in turn; the last one repeats once the list is used up. Functions are called like handlers.
  script(key, answers) {
    const list = answers.slice();
    return this.on(key, (args, call) => {
      const next = list.length > 1 ? list.shift() : list[0];
      return typeof next === 'function' ? next(args, call) : next;
    });
  }

  // The next calls to key wait until the returned hold is settled (all of them until then).
  hold(key) {
    const held = new Held();
    this.on(key, (args, call) => (held.settled ? this._fallback(key, args, call) : held._take(call)));
    return held;
  }

  // The calls made so far, filtered: calls('api'), calls('api', 'enable'), calls('support_api', 'pending').
  calls(command, sub) {
    return this.log.filter((c) => (!command || c.command === command) && (sub === undefined || c.sub === sub));
  }
  apiCalls(path) {
    return this.calls('api', path);
  }
  clearLog() {
    this.log.length = 0;
  }

  _fallback(key, args, call) {
    const command = call.command;
    if (command === 'api') return fixtures.copy(this.state);
    if (command === 'support_api') return call.sub === 'pending' ? [] : fail('Onbekende diagnoseactie');
    if (command === 'app_update_info') return fixtures.UPDATE_INFO();
    if (command === 'app_update_check') return fixtures.unsupported(this.web);
    if (command === 'app_update_open') return null;
    if (command === 'app_update_download') return fail('Er is geen nieuwere update beschikbaar');
    return fail(notFound(command));
  }

  async _call(command, args, at) {
    this.received++;
    const answer = await this._answer(command, args, at);
    this.answered++;
    return answer;
  }

  async _answer(command, args, at) {
    if (typeof command === 'string' && command.startsWith('qa_')) {
      this.unexpected.push('the page sent ' + command);
    }
    if (!Object.prototype.hasOwnProperty.call(CHECKS, command)) {
      this.log.push({ command, args, at, sub: undefined, answer: 'not found' });
      return { ok: false, error: notFound(command) };
    }
    const argError = checkArguments(command, args);
    let sub;
    if (command === 'api' && !argError) sub = args.path;
    if (command === 'support_api' && !argError && has(args.input, 'op')) sub = args.input.op;
    const call = { command, args, at, sub };
    this.log.push(call);
    if (argError) return { ok: false, error: argError };
    const key = sub !== undefined && this.handlers.has(command + ':' + sub) ? command + ':' + sub : command;
    let answer;
    try {
      const handler = this.handlers.get(key);
      answer = await (handler ? handler(args, call) : this._fallback(key, args, call));
    } catch (e) {
      answer = fail(e instanceof Error ? e.message : e);
    }
    if (answer instanceof Failure) return { ok: false, error: answer.text };
    return { ok: true, value: answer === undefined ? null : answer };
  }

  // Connects the host to a browser context; its pages get window.vostelHost before any page script runs.
  async attach(context) {
    context.__vostelHost = this;
    await context.exposeBinding(BINDING, (source, command, args, at) => this._call(command, args, at));
    await context.addInitScript(installInPage, BINDING);
  }
}

// Runs in the page. Arguments travel as JSON like the real IPC, the answer comes back as a copy and never
// synchronously, and a failure is the plain error text.
function installInPage(binding) {
  var call = window[binding];
  // Counted so that the tests can wait until every answer the host gave has reached the page.
  window.__vostelSent = 0;
  window.__vostelDelivered = 0;
  window.vostelHost = {
    invoke: function (command, args) {
      var sent = args === undefined ? {} : JSON.parse(JSON.stringify(args));
      var at = performance.now();
      window.__vostelSent++;
      return call(command, sent, at).then(function (answer) {
        window.__vostelDelivered++;
        if (!answer.ok) throw answer.error;
        return JSON.parse(JSON.stringify(answer.value));
      });
    },
  };
}

module.exports = { FakeHost, Held, Failure, fail, notFound, argumentError };
