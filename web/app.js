(function () {
  'use strict';
  // The main screen: polls the recorder state, renders it, and turns presses into requests. Every rule about
  // the recorder lives on the native side; this keeps only the last state, a few flags and the connection tracker.
  var POLL_MS = 300;
  var FOLLOW_HELP_ON =
    'Aan · alleen een nieuwe nummerkeuze start een take. Inschakelen of opnieuw verbinden herhaalt geen nummer.';
  var FOLLOW_HELP_OFF = 'Uit · nieuwe nummerkeuzes starten geen opname. Een lopende take stop je met Pauze / stop.';

  var $ = function (id) {
    return document.getElementById(id);
  };
  var el = {
    settings: $('settings'),
    follow: $('follow'),
    followHelp: $('followHelp'),
    state: $('state'),
    title: $('title'),
    elapsed: $('elapsed'),
    details: $('details'),
    error: $('error'),
    notice: $('notice'),
    startReaper: $('startReaper'),
    prepare: $('prepare'),
    stop: $('stop'),
    close: $('close'),
    config: $('config'),
    findMac: $('findMac'),
    macIdentity: $('macIdentity'),
    macCandidates: $('macCandidates'),
    host: $('host'),
    saveHost: $('saveHost'),
    confirm: $('confirm'),
    cancelClose: $('cancelClose'),
    confirmClose: $('confirmClose'),
    hint: document.querySelector('.hint'),
  };

  // Both help texts hold their room under the one shown (the style stacks them).
  var rooms = document.querySelectorAll('.follow-help-room');
  [FOLLOW_HELP_ON, FOLLOW_HELP_OFF].forEach(function (help, i) {
    if (rooms[i]) rooms[i].textContent = help;
  });

  var busy = false;
  // Actions sent so far. A state asked for before the latest one describes the page before that press: rendered
  // after the press's own answer it would turn the switch back, and the next press would send the opposite.
  var actionsSent = 0;
  var hostEditing = false;
  var last = null;
  var connection = new window.VostelRecorderConnection();
  var candidatesKey = null;
  // An action's failure stays on the error line until the user acts again: a text shown for one poll is not seen
  // on stage. The field whose text was refused, if any; editing it counts as acting again.
  var refusal = '';
  var refusedField = null;
  // The error line's texts from the last render or failed poll, shown after the refusal.
  var shownErrors = [];

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  function object(value) {
    return value && typeof value === 'object' ? value : {};
  }

  // Each poll renders the whole state; writing only what changed spares the web view a relayout and a
  // repaint every 300 ms.
  function put(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }

  function flag(node, name, value) {
    if (node[name] !== value) node[name] = value;
  }

  function failureText(failure) {
    if (typeof failure === 'string') return failure;
    if (failure && typeof failure.message === 'string') return failure.message;
    return String(failure);
  }

  // The shell's invoke function is looked up at every call: it is the page's only way out.
  function request(path, body) {
    var host = window.vostelHost;
    if (!host || typeof host.invoke !== 'function') {
      return Promise.reject('Geen verbinding met de app: vostelHost.invoke ontbreekt');
    }
    try {
      return Promise.resolve(host.invoke('api', { path: path, body: body || {} }));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // The error line: the kept refusal first, then the given texts; each text once.
  function showErrors(entries) {
    shownErrors = entries;
    var kept = [];
    [refusal].concat(entries).forEach(function (entry) {
      if (entry !== '' && kept.indexOf(entry) === -1) kept.push(entry);
    });
    put(el.error, kept.join('\n'));
  }

  function showFailure(failure) {
    showErrors([failureText(failure)]);
  }

  // The user's next action ends the refusals that were kept: the page's own and the USB pane's.
  function userActed() {
    // Another action than typing leaves the refused address behind: the next render shows the one in use. Not
    // written here, so that OPSLAAN pressed again sends the field's text.
    if (refusedField === el.host) hostEditing = false;
    endRefusal();
    if (typeof window.VostelEndUsbRefusal === 'function') window.VostelEndUsbRefusal();
  }

  function endRefusal() {
    if (refusal === '') return;
    refusal = '';
    refusedField = null;
    showErrors(shownErrors);
  }

  // The controls that start an action, each disabled while an earlier action is unanswered: `action` could only
  // drop their press, and a dropped press of the follow switch would leave it showing what was never sent.
  function holdActions() {
    [el.follow, el.startReaper, el.prepare, el.stop, el.close, el.findMac, el.saveHost].forEach(function (node) {
      flag(node, 'disabled', true);
    });
    var buttons = el.macCandidates.querySelectorAll('button');
    for (var i = 0; i < buttons.length; i++) flag(buttons[i], 'disabled', true);
  }

  function action(path, body) {
    if (busy) return;
    busy = true;
    actionsSent += 1;
    holdActions();
    var done = function () {
      busy = false;
    };
    request(path, body)
      .then(render, function (failure) {
        refusal = failureText(failure);
        // A refused address stays in its field, so the band can correct it; renders leave the field alone.
        refusedField = path === 'host' ? el.host : null;
        if (refusedField === el.host) hostEditing = true;
        showErrors(shownErrors);
      })
      .then(done, function (e) {
        done();
        showFailure(e);
      });
  }

  function poll() {
    var asked = actionsSent;
    request('state', {}).then(function (answer) {
      if (asked === actionsSent) render(answer);
    }, showFailure);
  }

  function remoteState(remote) {
    return text(remote.state);
  }

  function stateLabel(s, remote, lost) {
    var state = remoteState(remote);
    if (s.busy === true) return 'BEVESTIGING AFWACHTEN';
    if (s.uncertain === true) return 'OPDRACHT ONBEVESTIGD';
    if (s.starting_reaper === true) return 'REAPER WORDT GESTART';
    if (s.reaper_closed === true) return 'AVOND BEWAARD · REAPER AFGESLOTEN';
    if (s.connected !== true) return lost ? 'VERBINDING WEG' : 'VERBINDEN';
    if (state === 'ready' && remote.project_selected === false) return 'AVOND IN ANDER TABBLAD';
    var labels = {
      idle: 'NIET KLAARGEZET',
      ready: 'KLAAR',
      recording: 'REC',
      backing_up: 'AVOND WORDT BEWAARD',
      closed: 'AVOND BEWAARD',
      backup_failed: 'BEWAREN ONVOLLEDIG',
    };
    return Object.prototype.hasOwnProperty.call(labels, state) ? labels[state] : 'VERBINDEN';
  }

  function two(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function elapsedText(seconds) {
    var whole = typeof seconds === 'number' && isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    return two(Math.floor(whole / 60)) + ':' + two(whole % 60);
  }

  function detailsText(s, remote, lost) {
    if (s.connected === true) {
      var line = '';
      var take = remote.take;
      if (take !== undefined && take !== null && take !== 0 && take !== '') line += 'Take ' + take + ' · ';
      if (typeof remote.free_gb === 'number' && isFinite(remote.free_gb)) {
        line += remote.free_gb.toFixed(1) + ' GB vrij · ';
      }
      if (remote.device_ok === true) {
        line += 'X-USB';
        if (remote.sample_rate === 44100) line += ' · 44,1 kHz';
        else if (remote.sample_rate === 48000) line += ' · 48 kHz';
      } else {
        line += 'X-USB nog niet klaar';
      }
      return line;
    }
    if (s.reaper_closed === true) return 'Avond bewaard · start Reaper voor een nieuwe avond';
    if (s.starting_reaper === true) return 'Wachten tot Reaper en Divodovo klaar zijn';
    if (lost) return 'Geen actuele gegevens van Reaper';
    return 'Verbinding met Reaper controleren…';
  }

  function errorEntries(s, remote, lost) {
    var entries = [text(s.local_error), lost ? text(s.network_error) : '', text(s.error)];
    if (s.connected === true) entries.push(text(remote.last_error));
    return entries;
  }

  function noticeText(s, remote, lost) {
    var entries = [];
    var start = text(s.start_notice);
    if (
      start.indexOf('Reaper is verbonden.') !== 0 &&
      (s.starting_reaper === true || lost || s.reaper_closed === true)
    ) {
      entries.push(start);
    }
    if (s.connected === true) {
      entries.push(text(remote.focus_notice), text(remote.project_notice));
      if (remote.project_available === true && remote.project_selected === false) {
        entries.push('Selecteer de klaargezette Divodovo-avond in Reaper.');
      }
      entries.push(text(remote.storage_warning), text(remote.backup_warning));
      if (text(remote.backup) !== '') entries.push('Backup: ' + remote.backup);
    }
    return entries
      .filter(function (entry) {
        return entry !== '';
      })
      .join('\n');
  }

  function identityText(s, launcher) {
    if (launcher.searching === true) return 'Opname-Mac zoeken…';
    if (launcher.verified === true) {
      return 'Bekende Mac: ' + (text(launcher.name) || 'opname-Mac') + ' · ' + (text(launcher.host) || text(s.host));
    }
    return text(launcher.error) || 'Gebruik het bewaarde Mac-adres of zoek de bekende opname-Mac.';
  }

  // The candidate buttons are rebuilt only when the list itself changes, so that a press or the focus is not
  // lost to a render every 300 ms; their disabled state is updated in place.
  function renderCandidates(launcher, disabled) {
    var list = Array.isArray(launcher.candidates) ? launcher.candidates : [];
    var shown = list.map(function (candidate) {
      var c = object(candidate);
      return { label: (text(c.name) || 'Opname-Mac') + ' · ' + text(c.host), host: text(c.host) };
    });
    var key = JSON.stringify(shown);
    if (key !== candidatesKey) {
      candidatesKey = key;
      while (el.macCandidates.firstChild) el.macCandidates.removeChild(el.macCandidates.firstChild);
      shown.forEach(function (candidate) {
        var button = document.createElement('button');
        button.type = 'button';
        button.textContent = candidate.label;
        button.addEventListener('click', function () {
          action('launcher_select', { host: candidate.host });
        });
        el.macCandidates.appendChild(button);
      });
    }
    var buttons = el.macCandidates.querySelectorAll('button');
    for (var i = 0; i < buttons.length; i++) flag(buttons[i], 'disabled', disabled);
  }

  function backgroundHook(s, remote) {
    var android = window.VostelRecorderAndroid;
    if (!android || typeof android.setActive !== 'function') return;
    var usb = object(s.usb);
    var active =
      s.enabled === true ||
      remoteState(remote) === 'recording' ||
      remoteState(remote) === 'backing_up' ||
      usb.owned === true ||
      usb.busy === true ||
      usb.sample_link_active === true;
    try {
      android.setActive(active);
    } catch (e) {
      put(el.error, 'Achtergrondmelding kon niet starten: ' + failureText(e));
    }
  }

  function render(answer) {
    var s = object(answer);
    // Only OPSLAAN and a Mac search move the address in use; after either the field shows it, also over a text
    // that was refused or typed and not saved.
    if (last && text(s.host) !== text(last.host)) hostEditing = false;
    last = s;
    var lost = connection.update(s).failed;
    var remote = object(s.remote);
    var launcher = object(s.launcher);
    var connected = s.connected === true;
    var starting = s.starting_reaper === true;
    var stateBusy = s.busy === true;

    flag(el.follow, 'checked', s.enabled === true);
    // The USB pane adds its own reasons when it renders below.
    flag(el.follow, 'disabled', busy);
    backgroundHook(s, remote);

    flag(el.startReaper, 'hidden', connected && !starting);
    flag(el.startReaper, 'disabled', busy || stateBusy || starting);
    put(el.startReaper, starting ? 'REAPER WORDT GESTART…' : 'REAPER STARTEN OP MAC');

    var recording = connected && remoteState(remote) === 'recording';
    document.body.classList.toggle('recording', recording);

    put(el.state, stateLabel(s, remote, lost));

    var songTitle = text(object(s.song).title);
    var remoteSong = text(remote.song);
    put(el.title, recording ? remoteSong : songTitle || remoteSong || 'Nog geen nummer');
    put(el.elapsed, elapsedText(remote.elapsed));
    put(el.details, detailsText(s, remote, lost));
    put(el.followHelp, s.enabled === true ? FOLLOW_HELP_ON : FOLLOW_HELP_OFF);
    showErrors(errorEntries(s, remote, lost));
    put(el.notice, noticeText(s, remote, lost));

    if (!hostEditing) flag(el.host, 'value', text(s.host));
    flag(el.saveHost, 'disabled', busy);

    var macBlocked = busy || stateBusy || launcher.searching === true;
    flag(el.findMac, 'disabled', macBlocked);
    put(el.macIdentity, identityText(s, launcher));
    renderCandidates(launcher, macBlocked);

    var state = remoteState(remote);
    var blocked = busy || stateBusy || state === 'backing_up' || !connected;
    var prepareBlocked =
      s.uncertain === true ||
      (typeof remote.can_prepare === 'boolean' ? !remote.can_prepare : state === 'recording' || state === 'ready');
    var eveningClosed = remote.project_available === false || state === 'closed';
    flag(el.prepare, 'disabled', blocked || prepareBlocked);
    flag(el.stop, 'disabled', blocked || eveningClosed);
    flag(el.close, 'disabled', blocked || eveningClosed);

    // Follow off when REAPER reports an audio fault and nothing but REAPER records; again at every render.
    if (remote.audio_fault === true && s.enabled === true && (!s.usb || object(s.usb).mode === 'reaper')) {
      request('enable', { enabled: false }).then(null, function () {});
    }

    if (typeof window.renderUsb === 'function') window.renderUsb(s);
  }

  // The USB pane writes the error line through this in USB-only mode, so a kept refusal stays there too.
  window.VostelShowErrors = showErrors;

  // The USB pane keeps the follow switch disabled while an action runs, also at its own renders.
  window.VostelActionRunning = function () {
    return busy;
  };

  window.VostelUpdateBusy = function () {
    if (busy) return true;
    if (!last) return false;
    var state = remoteState(object(last.remote));
    var usb = object(last.usb);
    return (
      last.busy === true ||
      last.starting_reaper === true ||
      state === 'recording' ||
      state === 'backing_up' ||
      usb.busy === true ||
      usb.owned === true ||
      usb.sample_link_active === true
    );
  };

  var agent = navigator.userAgent || '';
  var mac = agent.indexOf('Macintosh') !== -1;
  // Any other desktop window also hides on close and ends with Ctrl+Q: it gets the Mac's hint with its own keys,
  // not the phone's.
  var desktop = !mac && (agent.indexOf('X11') !== -1 || agent.indexOf('Linux') !== -1) && agent.indexOf('Android') === -1;
  if ((mac || desktop) && !window.VostelRecorderAndroid) {
    el.hint.textContent = mac
      ? 'Dovedovo geeft nieuwe nummerkeuzes op deze Mac door. Het rode vensterknopje laat de koppeling actief; ⌘Q sluit Divodovo helemaal af. Bij netwerkverlies neemt Reaper door en bewaakt het vangnet de take.'
      : 'Dovedovo geeft nieuwe nummerkeuzes op deze computer door. De sluitknop van het venster laat de koppeling actief; Ctrl+Q sluit Divodovo helemaal af. Bij netwerkverlies neemt Reaper door en bewaakt het vangnet de take.';
    el.host.placeholder = '127.0.0.1';
  }
  // A desktop window is clicked, not tapped.
  if (desktop && !window.VostelRecorderAndroid) {
    el.config.querySelector(':scope > p:not([id])').textContent =
      'Klik op ZOEK OPNAME-MAC en kies de gevonden Mac. Niet gevonden? Vul het adres van de opname-Mac in en klik op OPSLAAN.';
  }

  el.follow.addEventListener('change', function () {
    action('enable', { enabled: el.follow.checked });
  });
  el.startReaper.addEventListener('click', function () {
    action('start_reaper', {});
  });
  el.prepare.addEventListener('click', function () {
    action('prepare_night', {});
  });
  el.stop.addEventListener('click', function () {
    action('song_stop', {});
  });
  el.close.addEventListener('click', function () {
    el.confirm.showModal();
  });
  el.cancelClose.addEventListener('click', function () {
    el.confirm.close();
  });
  el.confirmClose.addEventListener('click', function () {
    el.confirm.close();
    action('close_night', {});
  });
  el.settings.addEventListener('click', function () {
    el.config.open = !el.config.open;
    if (el.config.open) el.config.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  });
  el.host.addEventListener('focus', function () {
    hostEditing = true;
  });
  el.host.addEventListener('input', function () {
    if (refusedField === el.host) endRefusal();
  });
  // The user's next action ends a kept refusal: a press of any button, the follow switch or the record mode. In
  // the capture phase, before the press sends anything that could be refused in turn.
  document.addEventListener(
    'click',
    function (event) {
      var target = event.target;
      if (target && typeof target.closest === 'function' && target.closest('button')) userActed();
    },
    true
  );
  document.addEventListener(
    'change',
    function (event) {
      var target = event.target;
      if (target && (target.tagName === 'SELECT' || target.type === 'checkbox')) userActed();
    },
    true
  );
  el.saveHost.addEventListener('click', function () {
    hostEditing = false;
    action('host', { host: el.host.value });
  });
  el.findMac.addEventListener('click', function () {
    action('launcher_find', {});
  });

  // The window holds nothing but this page: Tab past the last control (or Shift-Tab before the first) would leave
  // the page for a stop where nothing shows the focus, and the web view comes back in at the top without
  // scrolling to it. The focus goes round inside the page instead; a modal dialog keeps its own round.
  function tabStops() {
    var all = document.querySelectorAll('button, select, input, summary, [tabindex]');
    var stops = [];
    for (var i = 0; i < all.length; i++) {
      var e = all[i];
      if (e.disabled || e.tabIndex < 0 || e.getClientRects().length === 0) continue;
      var closed = e.parentNode && e.parentNode.closest ? e.parentNode.closest('details:not([open])') : null;
      if (closed && !(e.tagName === 'SUMMARY' && e.parentNode === closed)) continue;
      stops.push(e);
    }
    return stops;
  }
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Tab' || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    if (document.querySelector('dialog[open]')) return;
    var stops = tabStops();
    if (stops.length === 0) return;
    var edge = e.shiftKey ? stops[0] : stops[stops.length - 1];
    if (document.activeElement !== edge) return;
    e.preventDefault();
    (e.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
  });

  // A hidden window shows nothing, so it is not polled: an evening on battery keeps the app asleep while the
  // window is away. Following off on an audio fault is the native side's own rule as well, so nothing waits on it.
  var ticker = null;
  function tick() {
    if (!busy) poll();
  }
  function startTicking() {
    if (ticker === null) ticker = setInterval(tick, POLL_MS);
  }
  function stopTicking() {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  }
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      stopTicking();
    } else if (ticker === null) {
      startTicking();
      tick();
    }
  });

  if (!document.hidden) startTicking();
  poll();
})();
