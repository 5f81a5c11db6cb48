'use strict';
// The answers the fake host gives unless a test says otherwise. Every accessor returns a fresh copy.

const S = {
  enabled: false, busy: false, starting_reaper: false, start_notice: '', uncertain: false,
  connected: true, reaper_closed: false, host: '10.0.0.5',
  song: { protocol: 'vostel-recorder-1', session: 's1', event: 4, title: 'Zwanenmeer', index: 2, duration_s: 240 },
  remote: {
    state: 'ready', project_selected: true, project_available: true, can_prepare: true, song: '',
    elapsed: 754.9, take: 3, free_gb: 41.2, device_ok: true, sample_rate: 48000, last_error: '',
    focus_notice: '', project_notice: '', storage_warning: '', backup_warning: '', backup: '', audio_fault: false,
  },
  error: '', network_error: '', local_error: '',
  launcher: {
    configured: true, verified: true, candidates: [], searching: false, error: '',
    host_id: 'h1', host: '10.0.0.5', name: 'Studio', legacy: false,
  },
  suite_profile: null, suite_profile_error: '', usb: null,
};

const U = {
  mode: 'both', host: '192.168.1.50', mixer_role: 'bandmixer',
  mixer: { host: '192.168.1.50', label: 'X32 Rack', model_name: 'X32 Rack', firmware: '4.06' },
  connected: true, searching: false, busy: false, mounted: true, state: 0, file: '', title: '',
  elapsed: 0, remaining: 0, owned: false, listening: false, reference_playing: false, recovery: false,
  write_allowed: true, producer_confirmation_required: false, producer_context: '',
  error: '', status_error: '', notice: '', follow_ended: '', devices: [], device_details: [], choice_required: false,
  reconnecting: false, files: [], last: null, sample_usb_reserved: false, record_blocked_reason: '',
  sample_link_active: false, dropouts: 0, sample_playing: false, observed_mixer: null, sample_source: null,
};

const UPDATE_INFO = { app: 'recorder', current: '0.1.24', platform: 'mac', status: 'idle' };

function copy(value) {
  return JSON.parse(JSON.stringify(value));
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Deep merge for test states: objects merge member by member, anything else (arrays, null) replaces.
function merge(base, changes) {
  const out = copy(base);
  for (const [key, value] of Object.entries(changes || {})) {
    out[key] = isPlainObject(value) && isPlainObject(out[key]) ? merge(out[key], value) : copy(value);
  }
  return out;
}

// S with changes merged in, e.g. state({ connected: false, remote: { state: 'recording' } }).
function state(changes) {
  return merge(S, changes);
}

// The usb member U with changes merged in.
function usb(changes) {
  return merge(U, changes);
}

// S+U, with changes to the whole state and to its usb member.
function stateWithUsb(usbChanges, changes) {
  return merge(state(changes), { usb: usb(usbChanges) });
}

// A release of this app at version, served from the download host dl (the page's own constant).
function release(dl, version = '0.1.25') {
  return {
    app: 'recorder', platform: 'mac', version,
    url: `https://${dl}/downloads/VOSTEL-Divodovo-${version}.zip`,
    size: 209715200, sha256: 'ab'.repeat(32),
  };
}

// The check answer "available R", with web the maker's web domain.
function available(web, rel) {
  return { current: '0.1.24', fallback: `https://${web}/`, release: copy(rel), status: 'available' };
}

function unsupported(web) {
  return { current: '0.1.24', fallback: `https://${web}/`, message: 'Download voor dit apparaat bekijken', status: 'unsupported' };
}

module.exports = {
  S: () => copy(S), U: () => copy(U), UPDATE_INFO: () => copy(UPDATE_INFO),
  copy, merge, state, usb, stateWithUsb, release, available, unsupported,
};
