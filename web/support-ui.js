(function () {
  'use strict';

  // The diagnose and support panel. Shared by the suite's pages: VostelSupport exists on every host, the
  // panel and the pending poll only in the native app.

  var WEB_DOMAIN = 'vostel.nl';
  var POLL_MS = 3000;
  var MAX_ERRORS = 30;
  var FILTERED = '[weggefilterd]';
  var CARD_TEXT =
    'Versies, verbindingen en recente fouten. Geen songteksten, adressen of toegangscodes. ' +
    'Alleen na STUREN gaat dit naar het vragende bandtoestel.';
  var ANSWER_FAILED = 'Verzoek is verlopen of al beantwoord. Er is niets opnieuw verstuurd.';

  // The page's own redaction of remembered errors, applied in this order.
  var REDACTIONS = [
    /\b(?:wachtwoord|password|token|api[ _-]?key|secret|apparaatcode|device[ _-]?code|pairing[ _-]?code|koppelcode|verificatiecode) *[:=#]? *[^ ,;]+/gi,
    /\b(?:songtekst|lyrics?|couplet|refrein|songtitel) *[:=].*/gi,
    /(?:https?|file):\/\/[^ <>]*/gi,
    /(?:[a-z]:[\/\\]|\/(?:users|home|data|storage|tmp|var)\/)[^<>]*/gi,
    /\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b/g,
    /\b(?:[0-9a-f]{1,4}:){2,}[0-9a-f:]+\b/gi,
    /\b[0-9a-f]{2}(?:[:-][0-9a-f]{2}){5}\b/gi,
    /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi,
    /\b[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}\b/gi,
    /\+?\d[\d ()-]{8,}\d/g,
    /\d{6,}/g,
    /[A-Za-z0-9+\/_=-]{32,}/g,
    /["\u201c][^"\u201d]{30,}["\u201d]/g
  ];

  var active = new Map();
  var pendingBusy = false;
  var webErrors = [];

  var host = window.vostelHost;
  var invoke = host && typeof host.invoke === 'function' ? host.invoke.bind(host) : null;

  function call(input) {
    try {
      return Promise.resolve(invoke('support_api', { input: input }));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  function failureText(failure) {
    if (failure && typeof failure.message === 'string') return failure.message;
    return String(failure);
  }

  function errorText(error) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    return error === undefined || error === null ? '' : String(error);
  }

  function redact(error) {
    var line = errorText(error)
      .replace(/[\u0000-\u001f\u007f]/g, ' ')
      .slice(0, 2048);
    REDACTIONS.forEach(function (pattern) {
      line = line.replace(pattern, FILTERED);
    });
    return line.slice(0, 300);
  }

  function remember(error) {
    var line = redact(error);
    if (line === '' || webErrors[webErrors.length - 1] === line) return;
    webErrors.push(line);
    if (webErrors.length > MAX_ERRORS) webErrors.shift();
  }

  function validate(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
    var keys = Object.keys(value).sort();
    if (keys.length !== 2 || keys[0] !== 'detail' || keys[1] !== 'device') return false;
    if (value.detail !== 'status' && value.detail !== 'diagnose') return false;
    var device = value.device;
    return typeof device === 'string' && Array.from(device).length <= 100 && !/[\u0000-\u001f\u007f]/.test(device);
  }

  function request(value) {
    if (!invoke) return Promise.reject(new Error('Deze diagnose vraagt de app op dit toestel.'));
    if (!validate(value) || value.detail !== 'diagnose') return Promise.reject(new Error('Ongeldige diagnosevraag.'));
    return call(value.device !== '' ? { op: 'remote', device: value.device } : { op: 'diagnose' });
  }

  // The record of a browser build of the suite's pages, with the page's remembered errors as its log.
  function webReport(raw) {
    raw = raw && typeof raw === 'object' ? raw : {};
    var apps = ['dovedovo', 'korvane', 'recorder'];
    var version = typeof raw.version === 'string' && /^\+?\d+\.\+?\d+\.\+?\d+$/.test(raw.version) ? raw.version : null;
    return {
      apps: [
        {
          app: apps.indexOf(raw.app) >= 0 ? raw.app : 'dovedovo',
          available: raw.available === true,
          latest_version: null,
          logs: webErrors.slice(),
          mixer: {},
          network: {},
          oxli: {},
          platform: 'web',
          recorder: {},
          version: version
        }
      ],
      generated_at: Math.max(0, Math.floor(Date.now() / 1000)),
      member: '',
      protocol: 'vostel-diagnose-1'
    };
  }

  window.VostelSupport = { validate: validate, request: request, remember: remember, webReport: webReport };

  window.addEventListener('error', function (event) {
    remember(event.message);
  });
  window.addEventListener('unhandledrejection', function (event) {
    remember(event.reason);
  });

  function make(tag, text) {
    var node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(text) {
    var node = make('button', text);
    node.type = 'button';
    return node;
  }

  function buildPanel(place) {
    var panel = make('details');
    panel.id = 'supportPanel';
    panel.className = 'xv-app-updates';
    panel.appendChild(make('summary', 'Diagnose en hulp'));
    panel.appendChild(
      make(
        'p',
        'Bekijk de verbindingen en versies. DIAGNOSE STUREN bewaart de diagnose op ' +
          WEB_DOMAIN +
          ' voor hulp thuis; er worden geen mixerinstellingen gewijzigd.'
      )
    );
    var status = make('p', '');
    status.setAttribute('role', 'status');
    panel.appendChild(status);
    var view = make('pre');
    view.className = 'support-report';
    view.hidden = true;
    // The report scrolls on its own; keyboard users need to reach it.
    view.tabIndex = 0;
    view.setAttribute('aria-label', 'Diagnose');
    panel.appendChild(view);
    var show = button('DIAGNOSE BEKIJKEN');
    var send = button('DIAGNOSE STUREN');
    panel.appendChild(show);
    panel.appendChild(send);
    place.appendChild(panel);

    show.addEventListener('click', function () {
      call({ op: 'diagnose' }).then(
        function (report) {
          view.textContent = JSON.stringify(report, null, 2);
          view.hidden = false;
        },
        function (failure) {
          status.textContent = failureText(failure);
        }
      );
    });
    send.addEventListener('click', function () {
      var question =
        'Diagnose naar ' +
        WEB_DOMAIN +
        ' sturen? Alleen versies, verbindingsstatus en gefilterde fouten. Geen songteksten of toegangscodes. ' +
        'Dit gebruikt zo nodig de mobiele Zevu. Dovedovo kan hiervoor op de achtergrond starten.';
      if (!window.confirm(question)) return;
      status.textContent = 'Diagnose versturen…';
      call({ op: 'send' }).then(
        function () {
          status.textContent = 'Diagnose opgeslagen voor hulp thuis.';
        },
        function (failure) {
          status.textContent = failureText(failure);
        }
      );
    });
  }

  function identifier(item) {
    var id = item.request_id;
    if (typeof id !== 'string' && typeof id !== 'number') id = item.id;
    if (typeof id === 'number' && isFinite(id)) return id;
    return typeof id === 'string' && id !== '' ? id : null;
  }

  function memberName(item) {
    if (typeof item.member === 'string' && item.member !== '') return item.member;
    if (typeof item.requester_member === 'string' && item.requester_member !== '') return item.requester_member;
    return 'Beheer';
  }

  function buildCard(key, id, member) {
    var card = make('section');
    card.className = 'oxli-card support-consent';
    card.setAttribute('role', 'alertdialog');
    card.setAttribute('aria-label', 'Diagnoseverzoek');
    card.appendChild(make('h2', member + ' vraagt de diagnose van dit toestel'));
    card.appendChild(make('p', CARD_TEXT));
    var yes = button('STUREN');
    var no = button('NIET NU');
    var result = make('p', '');
    result.setAttribute('role', 'status');
    card.appendChild(yes);
    card.appendChild(no);
    card.appendChild(result);

    function answer(send) {
      yes.disabled = true;
      no.disabled = true;
      call({ op: 'answer', request_id: id, send: send }).then(
        function () {
          if (card.parentNode) card.parentNode.removeChild(card);
          if (active.get(key) === card) active.delete(key);
        },
        function () {
          result.textContent = ANSWER_FAILED;
        }
      );
    }
    yes.addEventListener('click', function () {
      answer(true);
    });
    no.addEventListener('click', function () {
      answer(false);
    });
    return card;
  }

  function requestsOf(answer) {
    if (Array.isArray(answer)) return answer;
    if (!answer || typeof answer !== 'object') throw new Error('unexpected pending answer');
    if (!('requests' in answer)) return [];
    if (!Array.isArray(answer.requests)) throw new Error('unexpected pending answer');
    return answer.requests;
  }

  function showRequests(answer) {
    var alive = new Set();
    requestsOf(answer).forEach(function (item) {
      if (!item || typeof item !== 'object') return;
      var id = identifier(item);
      if (id === null) return;
      var key = String(id);
      alive.add(key);
      if (active.has(key)) return;
      var card = buildCard(key, id, memberName(item));
      document.body.appendChild(card);
      active.set(key, card);
    });
    Array.from(active.keys()).forEach(function (key) {
      if (alive.has(key)) return;
      var card = active.get(key);
      if (card.parentNode) card.parentNode.removeChild(card);
      active.delete(key);
    });
  }

  // A poll only reads what the setlist app holds; it never starts or wakes that app.
  function poll() {
    if (pendingBusy || document.hidden) return;
    pendingBusy = true;
    call({ op: 'pending' })
      .then(showRequests)
      .catch(function () {})
      .then(function () {
        pendingBusy = false;
      });
  }

  if (!invoke || window.VostelWeb) return;
  var place = document.getElementById('settingsWorkspace') || document.getElementById('config') ||
    document.getElementById('settingsPanel');
  if (!place) return;
  buildPanel(place);
  var settings = window.VostelMixerSettings;
  var settingsPanel = document.getElementById('settingsPanel');
  if (settings && typeof settings.refresh === 'function' && settingsPanel) settings.refresh(settingsPanel);

  window.setInterval(poll, POLL_MS);
  poll();
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) poll();
  });
})();
