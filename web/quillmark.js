// Quillmark client for web pages: finds the local agent, keeps a session with it and calls the
// crypto component's functions. An ES module without dependencies.
//
// Every request is an HTML form POST whose field "Parameter" holds the Base64 text of a UTF-8
// JSON object; every value of the answer is Base64 text of UTF-8.

/** The agent's ports, tried in this order. */
export const PORTS = Object.freeze([56454, 56554, 56654]);

/** The path table key of the installed adapter. */
export const PATH_ID = 'CBE8FF3EEF8E47CAA718006350511855';

/** Codes of failures that happen before the agent answers (all negative, unlike the agent's). */
export const ErrorCode = Object.freeze({
  UNREACHABLE: -1,
  BAD_ANSWER: -2,
  CLOSED: -3,
});

/** The agent's result codes and what they mean. */
export const RESULT_CODES = Object.freeze({
  61001: 'the connection could not be read, or a channel value could not be deciphered',
  61005: 'a parameter is missing or the function name is unknown',
  61009: 'the adapter is not allowed (not in the agent\'s path table)',
  61011: 'the crypto component reported an error',
  61012: 'the request carried no origin',
  61016: 'a required parameter is missing',
  61019: 'the channel value store is full',
  61203: 'the agent is older than the page requires (minServerVersion)',
  61204: 'the adapter is older than the page requires (minLibVersion)',
  61902: 'the adapter library could not be loaded',
  61904: 'the request did not name the local machine as its host',
  61905: 'the crypto component could not be created',
  61906: 'the adapter library has no entry point',
});

/** The crypto component's error values (reported by get_lastError after a 61011). */
export const COMPONENT_ERRORS = Object.freeze({
  1001: 'a required text is missing or empty',
  1002: 'a flag, hash choice or index is out of range',
  1003: 'not Base64',
  1004: 'not an X.509 certificate',
  1005: 'input too large',
  1006: 'unknown code page',
  1007: 'text not representable in the code page',
  1008: 'the certificate or token does not carry the field asked for',
  1009: 'a signature or cipher text that cannot be parsed',
  2001: 'no token present',
  2002: 'the token in use was removed',
  2003: 'reader slot index out of range',
  2004: 'the token failed or refused the operation',
  2005: 'no certificate with a private key fit for the operation',
  3001: 'no PIN given and not logged in',
  3002: 'wrong PIN',
  3003: 'the token has locked its PIN',
  3004: 'wrong PIN; the next wrong one locks the token',
  3005: 'PIN length not accepted by the token',
  3006: 'the function needs an earlier login',
  3007: 'one PIN try left before the token locks: the PIN was not tried',
  4001: 'the token could not sign',
  4002: 'encryption failed',
  4003: 'decryption failed',
  4004: 'the key\'s algorithm cannot do this',
  4005: 'signature index beyond the signatures present',
  5001: 'XML not well-formed',
  5002: 'no ds:Signature element (with the given Id)',
  5003: 'the signature template lacks a part or names an unsupported algorithm',
  5004: 'a reference cannot be resolved',
  5005: 'the template\'s DigestValue is empty',
  5006: 'file or folder cannot be read',
  5007: 'file cannot be written',
  5008: 'the output file exists',
  9001: 'out of memory or unexpected library failure',
});

const CLIENT_MEANINGS = {
  [ErrorCode.UNREACHABLE]:
    'the Quillmark agent is not reachable: it is not running, or the browser blocked this ' +
    'page\'s access to the local network',
  [ErrorCode.BAD_ANSWER]: 'the agent\'s answer could not be read',
  [ErrorCode.CLOSED]: 'the session is closed',
};

// What a person was doing when a function failed, for messages that name no function.
const ACTIONS = {
  connect: 'opening the session',
  QuillmarkClose: 'closing the session',
  GPKI_EnumCertsToString: 'listing the certificates',
  CAPICertGetSubject: 'reading the certificate',
  CAPICertGetIssuer: 'reading the certificate',
  CAPICertGetSerialNumber: 'reading the certificate',
  CAPICertGetNotBefore: 'reading the certificate',
  CAPICertGetNotAfter: 'reading the certificate',
  GPKI_VerifyPIN: 'checking the PIN',
  GPKI_GetErrorPINCount: 'reading the count of wrong PINs',
  GPKI_SignDataFinal: 'logging out',
  GPKI_SignData: 'signing',
  GPKI_EncryptByCert: 'encryption',
  GPKI_DecryptEx: 'decryption',
  GPKI_XMLSignTemplate: 'XML signing',
  setQuillmarkValue: 'storing the channel value',
  getQuillmarkValue: 'reading the channel value',
};

// The words for a failed call of that function: "signing failed", "the request failed".
function failedAction(functionName) {
  return `${ACTIONS[functionName] || 'the request'} failed`;
}

// The browser's permission for a page's requests to this computer: Chromium 145+ and Firefox
// 153+ name it "loopback-network", Chromium 142 to 144 "local-network-access".
const LOCAL_NETWORK_PERMISSIONS = ['loopback-network', 'local-network-access'];

const LOCAL_NETWORK_POLICIES = 'An administrator can allow it for the site with the browser ' +
  'policy LocalNetworkAccess (Firefox) or LoopbackNetworkAllowedForUrls / ' +
  'LocalNetworkAccessAllowedForUrls (Chromium).';

// The state of that permission for this page ('prompt', 'denied', 'granted'), or undefined
// where the browser has none or the page is on this computer itself (it needs none).
async function localNetworkPermission(permissions, pageHost) {
  if (!permissions || typeof permissions.query !== 'function') return undefined;
  if (/^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i.test(pageHost || '')) return undefined;
  for (const name of LOCAL_NETWORK_PERMISSIONS) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // Not this browser's name for it.
    }
  }
  return undefined;
}

/** A readable meaning of a result code, a component error value or a client code. */
export function describeCode(code) {
  const number = Number(code);
  if (CLIENT_MEANINGS[number]) return CLIENT_MEANINGS[number];
  if (RESULT_CODES[number]) return RESULT_CODES[number];
  if (COMPONENT_ERRORS[number]) return COMPONENT_ERRORS[number];
  if (number >= 61000 && number <= 61999) return 'the adapter refused to open a session';
  return `unknown code ${code}`;
}

/** The one error class of this client. */
export class QuillmarkError extends Error {
  constructor(code, { functionName, componentError, ports, localNetworkAccess, cause } = {}) {
    let message = `${describeCode(code)}${code > 0 ? ` (${code})` : ''}`;
    // The component's own error says what went wrong ("wrong PIN"); 61011 only that it did.
    if (componentError) message = `${describeCode(componentError)} (${componentError})`;
    if (code === ErrorCode.UNREACHABLE && ports) {
      const where = `the Quillmark agent is not reachable on localhost ports ${ports.join(', ')}`;
      if (localNetworkAccess === 'prompt') {
        message = `${where}: the browser holds this page's requests to apps on this computer ` +
          'until you allow them. Allow the browser\'s prompt for this site (access to apps and ' +
          `services on this device, or local network access), then try again. ${LOCAL_NETWORK_POLICIES}`;
      } else if (localNetworkAccess === 'denied') {
        message = `${where}: the browser blocks this page's requests to apps on this computer. ` +
          'Allow this site\'s access to apps and services on this device (local network access) ' +
          `in the site's settings, then try again. ${LOCAL_NETWORK_POLICIES}`;
      } else {
        message = `${where}: either it is not running, or the browser blocked this page's ` +
          'access to the local network (see the site\'s local network permission)';
      }
    }
    // For people: what failed, never the function's name (kept in functionName).
    if (functionName) message = `${failedAction(functionName)}: ${message}`;
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'QuillmarkError';
    /** The agent's result code (61xxx) or a negative ErrorCode. */
    this.code = code;
    /** The component's error value when code is 61011 and the agent could tell it. */
    this.componentError = componentError;
    this.functionName = functionName;
    /**
     * When the agent was not reached: the browser's local network permission for this page,
     * 'prompt' (requests held until the person allows them) or 'denied'; else undefined.
     */
    this.localNetworkAccess =
      localNetworkAccess === 'prompt' || localNetworkAccess === 'denied' ? localNetworkAccess : undefined;
  }

  get unreachable() {
    return this.code === ErrorCode.UNREACHABLE;
  }

  /** Wrong PIN (3002, or 3004 when the next wrong one locks the token). */
  get wrongPin() {
    return this.componentError === 3002 || this.componentError === 3004;
  }
}

// ---- encoding ----

const BASE64_FLAG = '_QuillmarkBase64Flag';

function utf8Base64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function base64Utf8(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder('utf-8').decode(bytes);
}

// The agent's JSON reader undoes only \" \r \n \t and three \u escapes; a value with any other
// escape (a backslash, another control character, a lone surrogate) travels as Base64 instead,
// marked by its companion flag key.
const NEEDS_BASE64 =
  /[\\\u0000-\u0008\u000b\u000c\u0010-\u001a\u001c-\u001f]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

/** The JSON text of a request: every value as a string, values that need it Base64-marked. */
export function requestJson(fields) {
  const out = {};
  for (const [key, raw] of Object.entries(fields)) {
    if (raw === undefined || raw === null) continue;
    const value = String(raw);
    if (NEEDS_BASE64.test(value)) {
      out[key] = utf8Base64(value);
      out[key + BASE64_FLAG] = 'true';
    } else {
      out[key] = value;
    }
  }
  return JSON.stringify(out);
}

/** The form body of a request: "Parameter=" and the escaped Base64 text of the JSON. */
export function encodeRequest(fields) {
  return 'Parameter=' + encodeURIComponent(utf8Base64(requestJson(fields)));
}

/** The answer's keys with their values decoded from Base64 as UTF-8. */
export function decodeAnswer(body) {
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch (error) {
    throw new QuillmarkError(ErrorCode.BAD_ANSWER, { cause: error });
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    throw new QuillmarkError(ErrorCode.BAD_ANSWER);
  }
  const answer = {};
  for (const [key, value] of Object.entries(parsed)) {
    if (typeof value !== 'string') throw new QuillmarkError(ErrorCode.BAD_ANSWER);
    try {
      answer[key] = base64Utf8(value);
    } catch (error) {
      throw new QuillmarkError(ErrorCode.BAD_ANSWER, { cause: error });
    }
  }
  return answer;
}

// A result that is one of the agent's own codes rather than a function's output.
function resultCode(result) {
  if (typeof result !== 'string' || !/^61\d{3}$/.test(result)) return 0;
  const code = Number(result);
  return RESULT_CODES[code] ? code : 0;
}

// ---- transport ----

async function post(fetchImpl, url, body, timeoutMs) {
  const controller = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = controller && timeoutMs > 0 ? setTimeout(() => controller.abort(), timeoutMs) : null;
  try {
    const response = await fetchImpl(url, {
      method: 'POST',
      // A form content type and no other header: a simple request, no CORS pre-flight.
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body,
      mode: 'cors',
      credentials: 'omit',
      cache: 'no-store',
      signal: controller ? controller.signal : undefined,
    });
    if (response.status !== 200) throw new QuillmarkError(ErrorCode.BAD_ANSWER);
    return decodeAnswer(await response.text());
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}

const HASHES = { 'SHA-256': 0, 'SHA-1': 1, 'SHA-384': 3, 'SHA-512': 4 };

function hashFlag(hash) {
  if (hash === undefined) return 0;
  if (typeof hash === 'number') return hash;
  const flag = HASHES[String(hash).toUpperCase()];
  if (flag === undefined) throw new TypeError(`unknown hash ${hash}`);
  return flag;
}

/** One session with the agent. Made by connect(). */
export class QuillmarkClient {
  constructor({ fetchImpl, url, port, opening, answer, timeout }) {
    this._fetch = fetchImpl;
    this._opening = opening;
    this._timeout = timeout;
    this.url = url;
    this.port = port;
    this.sessionId = answer.SessionID;
    this.serverVersion = answer.ServerVersion;
    this.libVersion = answer.LibVersion;
    this.installerVersion = answer.InstallerVersion;
    this.closed = false;
  }

  /**
   * Sends one request of this session and answers every decoded key of the answer.
   * The opening keys go along, so an agent that restarted opens the session again.
   */
  async request(functionName, params = {}) {
    if (this.closed) throw new QuillmarkError(ErrorCode.CLOSED, { functionName });
    const fields = { ...this._opening, ...params, SessionId: this.sessionId, FunctionName: functionName };
    try {
      return await post(this._fetch, this.url, encodeRequest(fields), this._timeout);
    } catch (error) {
      if (error instanceof QuillmarkError) throw error;
      throw new QuillmarkError(ErrorCode.UNREACHABLE, { functionName, cause: error });
    }
  }

  /**
   * Calls a function and answers its result text. Rejects with a QuillmarkError when the agent
   * answers one of its result codes; after 61011 the component's error value is looked up.
   */
  async call(functionName, params = {}) {
    const answer = await this.request(functionName, params);
    const result = answer.result === undefined ? '' : answer.result;
    const code = resultCode(result);
    if (code === 0) return result;
    if (code === 61011 && functionName.toLowerCase() !== 'get_lasterror') {
      const last = await this.request('get_lastError');
      const componentError = Number(last.result);
      // Every successful method resets the last error: 0 means "61011" was the output itself
      // (a byte count, say).
      if (componentError === 0) return result;
      if (Number.isInteger(componentError) && !resultCode(last.result)) {
        throw new QuillmarkError(code, { functionName, componentError });
      }
    }
    throw new QuillmarkError(code, { functionName });
  }

  /** Ends the session; the agent releases its adapter copy and any login. */
  async close() {
    if (this.closed) return;
    try {
      await this.request('QuillmarkClose');
    } finally {
      this.closed = true;
    }
  }

  // ---- common flows ----

  /** The Base64 DER certificates on the current token (or on every token). */
  async certificates({ allTokens = false } = {}) {
    const listed = await this.call('GPKI_EnumCertsToString', { iFlags: allTokens ? 1 : 0 });
    return listed.split(';').map((c) => c.trim()).filter((c) => c !== '');
  }

  /** Subject, issuer, serial number and validity (UTC "YYYY-MM-DD HH:MM:SS") of a certificate. */
  async certificateInfo(certificate) {
    const field = (functionName) => this.call(functionName, { strCert: certificate, iFlags: 0 });
    return {
      certificate,
      subject: await field('CAPICertGetSubject'),
      issuer: await field('CAPICertGetIssuer'),
      serialNumber: await field('CAPICertGetSerialNumber'),
      notBefore: await field('CAPICertGetNotBefore'),
      notAfter: await field('CAPICertGetNotAfter'),
    };
  }

  /** Every certificate with its details. */
  async listCertificates(options) {
    const out = [];
    for (const certificate of await this.certificates(options)) {
      out.push(await this.certificateInfo(certificate));
    }
    return out;
  }

  /** Checks the PIN on the token and keeps the login for this session. */
  async verifyPin(pin) {
    await this.call('GPKI_VerifyPIN', { bPIN: pin, iFlags: 0 });
  }

  /** Wrong PINs entered in a row on the current token. */
  async pinErrorCount() {
    return Number(await this.call('GPKI_GetErrorPINCount'));
  }

  /** Ends the login of this session. */
  async logout() {
    await this.call('GPKI_SignDataFinal', { lFlags: 0 });
  }

  /**
   * Signs a text (or Base64 bytes with base64: true) and answers the Base64 CMS SignedData.
   * An empty pin uses the session's login.
   */
  async sign(data, { pin = '', detached = false, base64 = false, noCertificate = false,
    noSigningTime = false, hash, codePage = '' } = {}) {
    const flags = (detached ? 0x1 : 0) | (base64 ? 0x2 : 0) | (noCertificate ? 0x4 : 0) |
      (noSigningTime ? 0x8 : 0);
    return this.call('GPKI_SignData', {
      sOptPIN: pin, sData: data, signcodepage: codePage, iFlags: flags, iHashFlag: hashFlag(hash),
    });
  }

  /** Encrypts a text (or Base64 bytes) to a certificate; answers Base64 CMS EnvelopedData. */
  async encrypt(certificate, data, { base64 = false } = {}) {
    return this.call('GPKI_EncryptByCert', {
      strCert: certificate, strData: data, iFlags: base64 ? 0x2 : 0,
    });
  }

  /** Decrypts Base64 CMS EnvelopedData with a key on the token. */
  async decrypt(cipher, { pin = '', base64 = false, keyUsage = 0 } = {}) {
    return this.call('GPKI_DecryptEx', {
      sOptPIN: pin, strCipher: cipher, iFlags: base64 ? 0x2 : 0, iKeyUsage: keyUsage,
    });
  }

  /** Fills in and signs an enveloped XML signature template; answers the signed XML. */
  async xmlSign(xml, { pin = '', signatureId = '' } = {}) {
    return this.call('GPKI_XMLSignTemplate', {
      bstrPIN: pin, bstrXML: xml, bstrSignId: signatureId, iFlags: 0,
    });
  }

  /**
   * Leaves a value in the agent under a channel name for pages whose host is on the domain list
   * (";"-separated host names, "*" for any run of characters). timeout: minutes, 0 never.
   */
  async setChannelValue(channel, value, { domains, timeout = 0 } = {}) {
    const list = Array.isArray(domains) ? domains.join(';') : domains;
    if (!list) throw new TypeError('setChannelValue needs the domains allowed to read the value');
    await this.call('setQuillmarkValue', { channel, domain_list: list, timeout, value });
  }

  /** The channel's value; empty when unknown, not allowed for this page, or expired. */
  async getChannelValue(channel) {
    return this.call('getQuillmarkValue', { channel });
  }
}

/**
 * Finds the agent (trying each port in turn, each for at most `timeout` ms), opens a session
 * and answers its client.
 */
export async function connect(options = {}) {
  const {
    host = 'localhost',
    ports = PORTS,
    timeout = 3000,
    callTimeout = 0,
    libDir,
    comName,
    pathId = libDir || comName ? undefined : PATH_ID,
    minServerVersion = '1.0.0.0',
    minLibVersion,
    installerName,
    fetch: fetchImpl = globalThis.fetch && globalThis.fetch.bind(globalThis),
    permissions = globalThis.navigator && globalThis.navigator.permissions,
    pageHost = globalThis.location && globalThis.location.hostname,
  } = options;
  const opening = {
    PathID: pathId, LibDir: libDir, ComName: comName, minServerVersion, minLibVersion,
    InstallerName: installerName,
  };
  for (const key of Object.keys(opening)) if (opening[key] === undefined) delete opening[key];

  // The probe is a close without a session: the agent answers it at once with a fresh session
  // id and loads nothing, so the time-out measures reaching the agent, not opening a session.
  const probe = encodeRequest({ FunctionName: 'QuillmarkClose' });
  let url;
  let port;
  let lastError;
  for (const candidate of ports) {
    const candidateUrl = `https://${host}:${candidate}/`;
    try {
      const answer = await post(fetchImpl, candidateUrl, probe, timeout);
      if (answer.SessionID === undefined) throw new QuillmarkError(ErrorCode.BAD_ANSWER);
    } catch (error) {
      // Nothing there, a time-out, or some other server: try the next port.
      lastError = error;
      continue;
    }
    url = candidateUrl;
    port = candidate;
    break;
  }
  if (url === undefined) {
    const localNetworkAccess = await localNetworkPermission(permissions, pageHost);
    throw new QuillmarkError(ErrorCode.UNREACHABLE, { ports: [...ports], localNetworkAccess, cause: lastError });
  }

  let answer;
  try {
    answer = await post(fetchImpl, url, encodeRequest({ ...opening, FunctionName: 'QuillmarkEcho' }),
      callTimeout);
  } catch (error) {
    if (error instanceof QuillmarkError) throw error;
    throw new QuillmarkError(ErrorCode.UNREACHABLE, { functionName: 'connect', cause: error });
  }
  const code = /^61\d{3}$/.test(answer.result || '') ? Number(answer.result) : 0;
  if (code !== 0) throw new QuillmarkError(code, { functionName: 'connect' });
  if (!answer.SessionID || answer.result !== '0') {
    // An adapter that gave no version answers without a result.
    throw new QuillmarkError(ErrorCode.BAD_ANSWER, { functionName: 'connect' });
  }
  return new QuillmarkClient({ fetchImpl, url, port, opening, answer, timeout: callTimeout });
}
