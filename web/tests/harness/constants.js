'use strict';
// The maker's web domain and download host, as the page and the native side use them.
const WEB = 'vostel.nl';
const DL = 'vostel.nl';

module.exports = { WEB, DL };
