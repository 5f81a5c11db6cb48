(function () {
  'use strict';

  // The update panel and banner. Checking reads only the feed's metadata; a release is fetched only after the
  // user confirmed its version and size, and nothing is installed: the user opens the folder and starts it.

  var host = window.vostelHost;
  if (!host || typeof host.invoke !== 'function') return;

  var DOWNLOAD_HOST = 'vostel.nl';
  var WEB_DOMAIN = 'vostel.nl';
  var FIRST_CHECK_MS = 8 * 1000;
  var TICK_MS = 30 * 60 * 1000;
  var GATE_MS = 6 * 60 * 60 * 1000;
  var ERROR_GATE_MS = 10 * 60 * 1000;
  var MIB = 1048576;
  var SAFE_URL = new RegExp(
    '^https://' + DOWNLOAD_HOST.replace(/\./g, '\\.') + '/downloads/[A-Za-z0-9_][A-Za-z0-9_.-]*\\.(?:apk|exe|zip)$'
  );
  var WORKING = ['checking', 'downloading', 'verifying', 'permission', 'installing'];
  var TEXTS = {
    checking: 'Controleren op updates…',
    current: 'Je hebt de nieuwste versie.',
    downloading: 'Update downloaden…',
    verifying: 'Updatebestand controleren…',
    permission: 'Android vraagt toestemming voor installatie.',
    installing: 'Bevestig de installatie in Android.',
    downloaded: 'Update gedownload.'
  };

  var INSTRUCTION =
    'Voor Windows haal je een EXE-bestand op, voor Mac een ZIP-bestand. Na je bevestiging bewaart de app het ' +
    'bestand in de map VOSTEL Updates. Open die map en start de app zelf; pak op Mac eerst het ZIP-bestand uit. ' +
    'De vorige download blijft 30 dagen beschikbaar. Herstel fouten met een nieuwere update.';
  // The feed has only the Mac release: the Linux build keeps it in one folder but can neither install nor run it,
  // so its texts say how this build itself is brought up to date.
  var LINUX_UPDATE_WAY =
    'Deze Linux-versie werk je bij vanuit de nieuwere broncode: start scripts/run, of installeer met scripts/build ' +
    'en cmake --install zoals de README beschrijft.';
  var LINUX_INSTRUCTION =
    'De update die de app vindt, is de Mac-versie. Na je bevestiging bewaart de app dat bestand in de map ' +
    'Downloads/VOSTEL Updates/recorder in je thuismap; DOWNLOADMAP OPENEN opent die map. Deze Linux-versie ' +
    'installeert het bestand niet en op Linux start het niet. ' +
    LINUX_UPDATE_WAY +
    ' De vorige download blijft 30 dagen beschikbaar.';

  var state = {};
  var busy = false;
  var closed = false;
  var dismissed = '';
  // Wall-clock milliseconds, so the first unforced check after set-up always passes the gate.
  var lastCheck = 0;
  var downloaded = null;

  function invoke(command, args) {
    try {
      return Promise.resolve(host.invoke(command, args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  function make(tag, content) {
    var node = document.createElement(tag);
    if (content !== undefined) node.textContent = content;
    return node;
  }

  function button(caption) {
    var node = make('button', caption);
    node.type = 'button';
    return node;
  }

  // A release counts only when it can be fetched from the maker's download folder by HTTPS.
  function safeRelease() {
    var release = state.release;
    if (!release || typeof release !== 'object') return null;
    var url = release.url;
    if (typeof url !== 'string' || url.indexOf('..') >= 0 || !SAFE_URL.test(url)) return null;
    return release;
  }

  function megabytes(size) {
    return (Number(size) / MIB).toFixed(1);
  }

  function merge(answer) {
    Object.keys(answer).forEach(function (key) {
      state[key] = answer[key];
    });
  }

  var panel = make('details');
  panel.id = 'appUpdatesPanel';
  panel.className = 'xv-app-updates';
  panel.appendChild(make('summary', 'Appversie en updates'));
  var statusLine = make('p', '');
  statusLine.setAttribute('role', 'status');
  panel.appendChild(statusLine);
  var instruction = make('p', INSTRUCTION);
  panel.appendChild(instruction);
  var mainButton = button('UPDATE OPHALEN');
  mainButton.hidden = true;
  var checkButton = button('CONTROLEER OP UPDATES');
  var folderButton = button('DOWNLOADMAP OPENEN');
  panel.appendChild(mainButton);
  panel.appendChild(checkButton);
  panel.appendChild(folderButton);

  var banner = make('div');
  banner.className = 'xv-app-update-notice';
  banner.setAttribute('role', 'status');
  banner.setAttribute('aria-label', 'App-update');
  banner.hidden = true;
  var bannerText = make('span', '');
  var bannerFetch = button('UPDATE OPHALEN');
  var bannerLater = button('LATER');
  banner.appendChild(bannerText);
  banner.appendChild(bannerFetch);
  banner.appendChild(bannerLater);

  function settingsContent() {
    var settingsPanel = document.getElementById('settingsPanel');
    return settingsPanel ? settingsPanel.querySelector('.settings-content') : null;
  }

  function place() {
    var target =
      document.getElementById('settingsWorkspace') ||
      settingsContent() ||
      document.getElementById('settingsPanel') ||
      document.getElementById('config') ||
      document.querySelector('main') ||
      document.body;
    target.appendChild(panel);
    var header = document.querySelector('body > header, main > header');
    if (header) header.parentNode.insertBefore(banner, header.nextSibling);
    else document.body.insertBefore(banner, document.body.firstChild);
    var settings = window.VostelMixerSettings;
    var settingsPanel = document.getElementById('settingsPanel');
    if (settings && typeof settings.refresh === 'function' && settingsPanel) settings.refresh(settingsPanel);
  }

  // The native side names the system it runs on in its info answer.
  function linux() {
    return state.platform === 'linux';
  }

  // On Linux the announced release is the Mac one, which this build does not install.
  function newRelease(version) {
    return (linux() ? 'Nieuwe Mac-versie ' : 'Nieuwe versie ') + version + ' beschikbaar.';
  }

  function render() {
    if (closed) return;
    var instructionText = linux() ? LINUX_INSTRUCTION : INSTRUCTION;
    if (instruction.textContent !== instructionText) instruction.textContent = instructionText;
    var item = safeRelease();
    var version = item ? text(item.version) : '';
    var status = text(state.status);
    var working = busy || WORKING.indexOf(status) >= 0;
    var available = !!item && status !== 'current' && status !== 'downloaded';

    var line = text(state.message);
    if (line === '') {
      // An announced release that fails the safe-release rule is no update at all.
      if (status === 'available') line = item ? newRelease(version) : '';
      else line = TEXTS[status] || '';
    }
    if (status === 'available' && item) line += ' ' + megabytes(item.size) + ' MB.';

    statusLine.textContent = 'Versie ' + (text(state.current) || 'onbekend') + (line !== '' ? ' · ' + line : '');
    bannerText.textContent = line !== '' ? line : newRelease(version);
    banner.hidden = !available || (version === dismissed && !working);
    bannerFetch.disabled = working;
    bannerLater.hidden = status === 'downloading' || status === 'verifying' || status === 'permission' ||
      status === 'installing';

    mainButton.textContent = downloaded ? 'MAP OPENEN' : 'UPDATE OPHALEN';
    mainButton.hidden = !(available || downloaded);
    mainButton.disabled = working;
    checkButton.disabled = working;
    folderButton.disabled = working;
  }

  function fail(failure) {
    var message = typeof failure === 'string' ? failure : failure && failure.message;
    state.status = 'error';
    state.message = typeof message === 'string' && message !== '' ? message : 'Update niet beschikbaar';
    busy = false;
    render();
  }

  // Resolves true when the check ran, false when it was skipped.
  function check(force) {
    if (closed || busy || document.hidden) return Promise.resolve(false);
    var now = Date.now();
    if (!force && now - lastCheck < (state.status === 'error' ? ERROR_GATE_MS : GATE_MS)) {
      return Promise.resolve(false);
    }
    lastCheck = now;
    busy = true;
    state.status = 'checking';
    state.message = '';
    render();
    return invoke('app_update_check', { force: force })
      .then(function (answer) {
        if (!answer || typeof answer !== 'object' || Array.isArray(answer)) throw '';
        merge(answer);
        var item = safeRelease();
        if (downloaded && (!item || item.version !== downloaded.version)) downloaded = null;
      })
      .catch(fail)
      .then(function () {
        busy = false;
        render();
        return true;
      });
  }

  function download() {
    if (busy) return;
    check(true).then(function (ran) {
      var item = safeRelease();
      if (!ran || !item || state.status !== 'available') return;
      var question =
        'Update ' +
        text(item.version) +
        ' (' +
        megabytes(item.size) +
        ' MB) ophalen? De download gebruikt ongeveer evenveel internetdata. ' +
        'Het bestand wordt rechtstreeks van ' +
        WEB_DOMAIN +
        ' via HTTPS opgehaald.' +
        ' De app controleert vóór gebruik of het bestand compleet en ongewijzigd is. ' +
        (linux()
          ? 'Het bestand is de Mac-versie; deze Linux-versie installeert het niet. Doorgaan?'
          : 'Downloaden en bijwerken kan de app sluiten. Doorgaan?');
      if (!window.confirm(question)) return;
      busy = true;
      state.status = 'downloading';
      state.message = 'Update downloaden…';
      render();
      invoke('app_update_download', { confirmedRelease: item, confirmed: true })
        .then(function (answer) {
          answer = answer && typeof answer === 'object' ? answer : {};
          downloaded = answer;
          state.status = 'downloaded';
          state.message =
            'Versie ' +
            text(answer.version) +
            ' is gedownload naar ' +
            text(answer.path) +
            (linux()
              ? '. Het is de Mac-versie: deze Linux-versie installeert die niet en op Linux start die niet. ' +
                'Kies MAP OPENEN om de map te bekijken. ' +
                LINUX_UPDATE_WAY
              : '. Kies MAP OPENEN om de map te bekijken; start het bestand zelf.');
        })
        .catch(fail)
        .then(function () {
          busy = false;
          render();
        });
    });
  }

  function openFolder() {
    invoke('app_update_open', {}).catch(fail);
  }

  place();
  invoke('app_update_info', {}).then(function (answer) {
    if (answer && typeof answer === 'object' && !Array.isArray(answer)) merge(answer);
    render();
  }, fail);
  render();

  bannerFetch.addEventListener('click', download);
  bannerLater.addEventListener('click', function () {
    var item = safeRelease();
    dismissed = item ? text(item.version) : '';
    render();
  });
  mainButton.addEventListener('click', function () {
    if (downloaded) openFolder();
    else download();
  });
  checkButton.addEventListener('click', function () {
    dismissed = '';
    check(true);
  });
  folderButton.addEventListener('click', openFolder);

  window.setTimeout(function () {
    check(false);
  }, FIRST_CHECK_MS);
  window.setInterval(function () {
    check(false);
  }, TICK_MS);
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) check(false);
  });
  window.addEventListener('online', function () {
    if (Date.now() - lastCheck > ERROR_GATE_MS) check(false);
  });
  window.addEventListener('pagehide', function () {
    closed = true;
  });
})();
