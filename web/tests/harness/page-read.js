'use strict';
// Reading the main screen in one round trip.

const MAIN_TEXTS = ['state', 'title', 'elapsed', 'details', 'followHelp', 'error', 'notice', 'macIdentity'];

// The texts of the main screen's elements by id, plus the follow switch, the recording mark and the buttons.
async function readScreen(page) {
  return page.evaluate((ids) => {
    const out = {};
    ids.forEach((id) => {
      out[id] = document.getElementById(id).textContent;
    });
    out.follow = document.getElementById('follow').checked;
    out.recording = document.body.classList.contains('recording');
    out.buttons = {};
    ['startReaper', 'prepare', 'stop', 'close', 'findMac'].forEach((id) => {
      const b = document.getElementById(id);
      out.buttons[id] = { hidden: b.hidden, disabled: b.disabled, text: b.textContent };
    });
    out.candidates = Array.from(document.querySelectorAll('#macCandidates button')).map((b) => ({ text: b.textContent, disabled: b.disabled }));
    out.hostValue = document.getElementById('host').value;
    return out;
  }, MAIN_TEXTS);
}

module.exports = { readScreen, MAIN_TEXTS };
