(function () {
  'use strict';

  // The pane of the mixer's USB recorder. It names requests and passes titles, addresses and file choices;
  // every check of a file or a mixer change is the native side's.

  var LABELS = ['GESTOPT', 'GEPAUZEERD', 'LUISTEREN', 'OPNAME GEPAUZEERD', 'REC', 'VOORUITSPOELEN', 'TERUGSPOELEN'];
  var SPACE_NOTE = 'Divodovo kan de vrije ruimte op de USB-stick niet uitlezen. Controleer die op de X32.';
  var SAMPLE_HINT = 'USB opnemen uit: de leider gebruikt de USB-stick voor samples.';
  var CHOICE_NOTE =
    'Kies de juiste mixer hieronder. Alleen de naam of het model is niet genoeg om de mixer te herkennen.';
  var RECONNECT_NOTE = 'De bekende mixer wordt opnieuw gezocht. Opname en luisteren worden niet hervat.';
  var RECORD_NOTICE = 'USB neemt Main L/R op.';
  var PLAY_NOTICE = 'USB naar alle vijf IEM-mixen';
  // The worker's own refusal while the mixer's transport runs; the page does not send a recovery it would refuse.
  var RECOVER_WAITS = 'USB is al bezig. Stop eerst op de mixer; daarna kun je Herstel USB-instellingen kiezen.';
  // USB following ended without the band asking, for good; why comes from the native side. The switch may still
  // show on (combined mode) or show off (USB-only mode, or switched off since).
  function followEndedLine(reason, switchOn) {
    return (
      'USB neemt niet meer mee op: ' +
      reason +
      '. Zet Opnemen volgt dovedovo ' +
      (switchOn ? 'uit en weer aan' : 'weer aan') +
      ' zodra de X32 en de USB-stick weer klaar zijn.'
    );
  }

  var state = null;
  // A refused request stays on the pane's error line until the user acts again: a refusal that is gone at the next
  // poll is not seen on stage. The native side keeps no refusal in the state.
  var refusal = '';
  var editing = false;
  var roleEditing = false;
  var filesKey = '';
  // The found-mixer buttons are rebuilt only when the list changes, so a press between two polls lands on a
  // button that still exists.
  var devicesKey = null;

  function el(id) {
    return document.getElementById(id);
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  function number(value) {
    return typeof value === 'number' && isFinite(value) ? value : 0;
  }

  function setText(id, value) {
    var node = el(id);
    if (node && node.textContent !== value) node.textContent = value;
  }

  function setHidden(id, hidden) {
    var node = el(id);
    if (node && node.hidden !== hidden) node.hidden = hidden;
  }

  function setDisabled(id, disabled) {
    var node = el(id);
    if (node && node.disabled !== disabled) node.disabled = disabled;
  }

  function failureText(failure) {
    if (typeof failure === 'string') return failure;
    if (failure && typeof failure.message === 'string') return failure.message;
    return String(failure);
  }

  function invoke(command, args) {
    var host = window.vostelHost;
    if (!host || typeof host.invoke !== 'function') {
      return Promise.reject('Geen verbinding met de app: vostelHost.invoke ontbreekt');
    }
    try {
      return Promise.resolve(host.invoke(command, args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  function request(path, body) {
    invoke('api', { path: path, body: body }).then(
      function (answer) {
        renderUsb(answer);
      },
      function (failure) {
        refusal = failureText(failure);
        setText('usbError', errorLines(lastUsb()));
      }
    );
  }

  function lastUsb() {
    return state && state.usb && typeof state.usb === 'object' ? state.usb : {};
  }

  // The page calls this on the user's next action; editing a field of the pane counts as well.
  window.VostelEndUsbRefusal = function () {
    if (refusal === '') return;
    refusal = '';
    setText('usbError', errorLines(lastUsb()));
  };

  function twoDigits(value) {
    return value < 10 ? '0' + value : String(value);
  }

  function clock(seconds) {
    var whole = Math.max(0, Math.floor(number(seconds)));
    return twoDigits(Math.floor(whole / 60)) + ':' + twoDigits(whole % 60);
  }

  function transportLabel(u) {
    var index = u.state;
    if (typeof index === 'number' && index >= 0 && index < LABELS.length && Math.floor(index) === index) {
      return LABELS[index];
    }
    return 'USB';
  }

  function statusLine(u) {
    if (u.searching) return 'X32 zoeken…';
    if (!u.connected) return 'X32 niet verbonden';
    if (!u.mounted) return 'Geen USB-stick';
    var line = u.reference_playing ? 'REFERENTIETOON' : transportLabel(u);
    if (text(u.title) !== '') line += ' · ' + u.title;
    else if (text(u.file) !== '') line += ' · ' + u.file;
    var playing = u.state === 1 || u.state === 2 || u.state === 5 || u.state === 6;
    if (playing && number(u.remaining) > 0) {
      line += ' · ' + Math.floor(number(u.remaining) / 60) + ' min resterend in bestand';
    }
    return line;
  }

  function mixerLine(u) {
    if (u.connected) {
      var mixer = u.mixer && typeof u.mixer === 'object' ? u.mixer : {};
      var parts = [text(u.mixer_role), text(mixer.label) || text(u.host)];
      return parts
        .filter(function (part) {
          return part !== '';
        })
        .join(' · ');
    }
    if (u.choice_required) return CHOICE_NOTE;
    if (u.reconnecting) return RECONNECT_NOTE;
    return '';
  }

  // A refused request leads, then the state's own texts; each text once.
  function errorLines(u) {
    var lines = [];
    [refusal, text(u.error), text(u.status_error)].forEach(function (line) {
      if (line !== '' && lines.indexOf(line) < 0) lines.push(line);
    });
    return lines.join('\n');
  }

  // A notice of a take or a playback that has ended stays in the state; it is not shown once its session is over.
  function currentNotice(u) {
    var notice = text(u.notice);
    if (notice.indexOf(RECORD_NOTICE) === 0) {
      var recording = u.connected && u.owned && !u.listening && (u.state === 3 || u.state === 4);
      return recording ? notice : '';
    }
    if (notice.indexOf(PLAY_NOTICE) === 0) {
      var playing = u.state === 1 || u.state === 2 || u.state === 5 || u.state === 6;
      return u.connected && u.owned && u.listening && playing ? notice : '';
    }
    return notice;
  }

  function renderFiles(u) {
    var list = Array.isArray(u.files) ? u.files : [];
    var key = JSON.stringify(list);
    var choice = el('usbFile');
    if (key !== filesKey && choice) {
      filesKey = key;
      while (choice.firstChild) choice.removeChild(choice.firstChild);
      list.forEach(function (entry) {
        entry = entry && typeof entry === 'object' ? entry : {};
        var name = text(entry.name);
        var title = text(entry.title);
        var option = document.createElement('option');
        option.value = String(entry.index);
        option.textContent = title === name ? name : title + ' · ' + name;
        option.setAttribute('data-name', name);
        choice.appendChild(option);
      });
    }
    setHidden('usbLibrary', list.length === 0);
    return list;
  }

  function renderDevices(u, disabled) {
    var container = el('usbDevices');
    if (!container) return;
    var details = Array.isArray(u.device_details) ? u.device_details : [];
    var devices = (Array.isArray(u.devices) ? u.devices : []).filter(function (host) {
      return typeof host === 'string';
    });
    var entries = devices.map(function (host) {
      var label = '';
      for (var i = 0; i < details.length; i += 1) {
        if (details[i] && details[i].host === host) {
          label = text(details[i].label);
          break;
        }
      }
      return [host, label || host];
    });
    var key = JSON.stringify(entries);
    if (key !== devicesKey) {
      devicesKey = key;
      while (container.firstChild) container.removeChild(container.firstChild);
      entries.forEach(function (entry) {
        var button = document.createElement('button');
        button.type = 'button';
        button.textContent = entry[1];
        button.addEventListener('click', function () {
          roleEditing = false;
          var role = el('usbRole');
          request('usb_connect', { host: entry[0], mixer_role: role ? role.value : '' });
        });
        container.appendChild(button);
      });
    }
    Array.prototype.forEach.call(container.children, function (button) {
      button.disabled = disabled;
    });
  }

  function mainLabel(u) {
    if (u.searching) return 'X32 ZOEKEN…';
    if (u.busy) return 'USB BEVESTIGING AFWACHTEN';
    if (!u.connected) return 'X32 NIET VERBONDEN';
    if (u.recovery) return 'USB-HERSTEL NODIG';
    if (!u.mounted) return 'GEEN USB-STICK';
    return transportLabel(u);
  }

  function renderMainView(s, u, mode) {
    var usbOnly = mode === 'usb';
    setHidden('config', usbOnly);
    setHidden('prepare', usbOnly);
    setHidden('close', usbOnly);
    var body = document.body;
    if (usbOnly) {
      setHidden('startReaper', true);
      setText('state', mainLabel(u));
      if (u.owned && text(u.title) !== '') setText('title', u.title);
      setText(
        'details',
        u.reference_playing
          ? 'Referentietoon · Aux 7/8 · luisterniveaus ongewijzigd'
          : 'Main L/R · USB-stereo · terugluisteren via Aux 7/8'
      );
      setText('elapsed', clock(u.elapsed));
      if (typeof window.VostelShowErrors === 'function') window.VostelShowErrors([text(s.local_error)]);
      else setText('error', text(s.local_error));
      setText('notice', '');
      setDisabled('stop', !!u.busy || !u.connected || !u.owned);
      body.classList.toggle('recording', !!u.connected && u.state === 4);
    } else if (mode === 'both') {
      var remote = s.remote && typeof s.remote === 'object' ? s.remote : {};
      var reaperRecords = s.connected === true && remote.state === 'recording';
      body.classList.toggle('recording', reaperRecords || (!!u.connected && u.state === 4));
    }
  }

  function renderUsb(s) {
    s = s && typeof s === 'object' ? s : {};
    var hasUsb = s.usb !== undefined && s.usb !== null && typeof s.usb === 'object';
    var u = hasUsb ? s.usb : {};
    var mode = text(u.mode) || 'reaper';
    var active = !!u.owned || !!u.recovery;
    state = s;

    var actionRunning = typeof window.VostelActionRunning === 'function' && window.VostelActionRunning();
    setDisabled('follow', !!u.busy || !!u.recovery || actionRunning);
    var modeChoice = el('recordMode');
    if (modeChoice) {
      if (modeChoice.value !== mode) modeChoice.value = mode;
      modeChoice.disabled = s.enabled === true || !!u.busy || active;
    }
    setHidden('usbPane', !hasUsb);
    setHidden('usbRecord', mode === 'reaper');

    setText('usbStatus', statusLine(u));
    setText('usbMixerInfo', mixerLine(u));
    setHidden('usbSpace', !(u.connected && u.mounted));
    setText('usbSpace', SPACE_NOTE);
    setText('usbError', errorLines(u));
    var followEnded = mode !== 'reaper' ? text(u.follow_ended) : '';
    setHidden('usbFollowEnded', followEnded === '');
    setText('usbFollowEnded', followEnded !== '' ? followEndedLine(followEnded, s.enabled === true) : '');
    setText('usbNotice', currentNotice(u));

    var hostField = el('usbHost');
    var roleField = el('usbRole');
    if (hostField && !editing && hostField.value !== text(u.host)) hostField.value = text(u.host);
    if (roleField && !roleEditing && roleField.value !== text(u.mixer_role)) roleField.value = text(u.mixer_role);

    var confirming = !!u.connected && !!u.producer_confirmation_required;
    setHidden('usbConfirmProducer', !confirming);
    setHidden('usbProducerWarning', !confirming);
    setDisabled('usbConfirmProducer', !!u.busy);

    var writeRefused = u.write_allowed === false;
    var unavailable = !!u.busy || !u.connected || !u.mounted || writeRefused;
    var reserved = u.sample_usb_reserved === true;
    var stopped = u.state === 0 || u.state === undefined || u.state === null;
    setDisabled('usbRecord', unavailable || active || !stopped || mode === 'reaper' || reserved);
    setDisabled('usbStop', !!u.busy || !u.connected || !u.owned || writeRefused);
    setDisabled('usbLast', unavailable || active || !stopped || !u.last);
    setDisabled('usbFiles', unavailable || !!u.owned || !stopped);
    setHidden('usbRecover', !u.recovery);
    setDisabled('usbRecover', !!u.busy || !u.connected || !stopped || writeRefused);
    // After a crash mid-take the button waits for the take to be stopped on the mixer: say so beside it.
    var recoverWaits = !!u.recovery && !!u.connected && !stopped;
    setHidden('usbRecoverHelp', !recoverWaits);
    setText('usbRecoverHelp', recoverWaits ? RECOVER_WAITS : '');
    setDisabled('usbFind', !!u.busy || !!u.owned);
    setDisabled('usbConnect', !!u.busy || (!!u.owned && !!u.connected));
    if (hostField && hostField.readOnly !== !!u.owned) hostField.readOnly = !!u.owned;
    setHidden('usbSampleHint', !reserved);
    setText('usbSampleHint', reserved ? text(u.record_blocked_reason) || SAMPLE_HINT : '');

    var list = renderFiles(u);
    setDisabled('usbPlay', unavailable || active || !stopped || list.length === 0);
    renderDevices(u, !!u.busy || !!u.owned);
    renderMainView(s, u, mode);
  }

  function on(id, type, handler) {
    var node = el(id);
    if (node) node.addEventListener(type, handler);
  }

  function songTitle() {
    var song = state && state.song && typeof state.song === 'object' ? state.song : {};
    return text(song.title) || 'USB-opname';
  }

  on('recordMode', 'change', function () {
    request('usb_mode', { mode: el('recordMode').value });
  });
  on('usbConnect', 'click', function () {
    editing = false;
    roleEditing = false;
    var hostField = el('usbHost');
    var roleField = el('usbRole');
    request('usb_connect', {
      host: hostField ? hostField.value.trim() : '',
      mixer_role: roleField ? roleField.value : ''
    });
  });
  on('usbFind', 'click', function () {
    request('usb_find', {});
  });
  on('usbConfirmProducer', 'click', function () {
    var body = { confirm: true };
    var u = state && state.usb && typeof state.usb === 'object' ? state.usb : {};
    if (text(u.producer_context) !== '') body.context = u.producer_context;
    request('usb_confirm_producer', body);
  });
  on('usbRecord', 'click', function () {
    request('usb_record', { title: songTitle() });
  });
  on('usbStop', 'click', function () {
    request('usb_stop', {});
  });
  on('usbLast', 'click', function () {
    request('usb_last', {});
  });
  on('usbFiles', 'click', function () {
    request('usb_files', {});
  });
  on('usbRecover', 'click', function () {
    request('usb_recover', {});
  });
  on('usbPlay', 'click', function () {
    var choice = el('usbFile');
    if (!choice || choice.selectedIndex < 0) return;
    var option = choice.options[choice.selectedIndex];
    request('usb_play', { index: Number(option.value), name: option.getAttribute('data-name') || '' });
  });
  on('usbHost', 'focus', function () {
    editing = true;
  });
  on('usbRole', 'focus', function () {
    roleEditing = true;
  });
  on('usbHost', 'input', window.VostelEndUsbRefusal);
  on('usbRole', 'input', window.VostelEndUsbRefusal);

  window.renderUsb = renderUsb;
})();
