// The client without a browser: the request encoding the agent reads, the answer decoding, the
// mapping of result codes and component errors, and the search over the ports.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import * as quillmark from '../quillmark.js';

const {
  PORTS, PATH_ID, ErrorCode, QuillmarkError, connect, decodeAnswer, encodeRequest, requestJson,
} = quillmark;

// ---- a stand-in for the agent, reading requests the way its request gate does ----

function utf8(bytes) {
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

function fromBase64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

// The form field as the HTTP library hands it over, Base64-decoded and parsed; values marked
// with a Base64 flag decoded as the JSON map's readers do.
function readRequest(init) {
  assert.equal(init.method, 'POST');
  assert.equal(init.headers['Content-Type'], 'application/x-www-form-urlencoded');
  const parameter = new URLSearchParams(init.body).get('Parameter');
  const fields = JSON.parse(utf8(fromBase64(parameter)));
  for (const key of Object.keys(fields)) {
    if (key.endsWith('_QuillmarkBase64Flag')) {
      const base = key.slice(0, -'_QuillmarkBase64Flag'.length);
      fields[base] = utf8(fromBase64(fields[base]));
      delete fields[key];
    }
  }
  return fields;
}

// The answer body exactly as the agent writes it.
function answerBody(answer) {
  const parts = Object.entries(answer).map(([key, value]) => {
    const bytes = new TextEncoder().encode(value);
    return `"${key}": "${btoa(String.fromCharCode(...bytes))}"`;
  });
  return parts.length === 0 ? '{}' : `{${parts.join(', ')}}`;
}

// Settles only when the request is aborted, as fetch does.
function aborted(signal) {
  return new Promise((resolve, reject) => {
    signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });
}

// A body that breaks off: the peer closed the connection in the middle of the answer.
function cutBody() {
  return new ReadableStream({
    start(controller) {
      controller.enqueue(new TextEncoder().encode('{"result": "'));
      controller.error(new TypeError('terminated'));
    },
  });
}

// A fetch whose ports behave as `ports` says: a handler (fields) => answer, or 'refuse', 'hang',
// 'not-found', 'tls-failure', 'cut', 'forbidden'. Every request is recorded.
function fakeAgent(ports) {
  const requests = [];
  const fetch = (url, init) => {
    const port = Number(new URL(url).port);
    const behaviour = ports[port] ?? 'refuse';
    if (behaviour === 'refuse') return Promise.reject(new TypeError('Failed to fetch'));
    if (behaviour === 'hang') return aborted(init.signal);
    if (behaviour === 'not-found') return Promise.resolve(new Response('no such page', { status: 404 }));
    if (behaviour === 'tls-failure') {
      const cause = Object.assign(new Error('handshake failure'), { code: 'ERR_SSL_SSLV3_ALERT_HANDSHAKE_FAILURE' });
      return Promise.reject(new TypeError('fetch failed', { cause }));
    }
    if (behaviour === 'cut') return Promise.resolve(new Response(cutBody(), { status: 200 }));
    if (behaviour === 'forbidden') return Promise.resolve(new Response('', { status: 403 }));
    const fields = readRequest(init);
    requests.push({ port, fields });
    const answered = Promise.resolve(behaviour(fields)).then((answer) => new Response(answerBody(answer), { status: 200 }));
    return Promise.race([answered, aborted(init.signal)]);
  };
  return { fetch, requests };
}

// The agent's answer to a close without a session (the client's probe): a fresh id only.
function probed(fields, otherwise) {
  if (fields.FunctionName === 'QuillmarkClose' && fields.SessionId === undefined) {
    return { SessionID: 'PROBE000_SID' };
  }
  return otherwise(fields);
}

// An agent that opens sessions and answers functions from a table.
function agentWith(functions = {}) {
  return (fields) => probed(fields, () => {
    if (fields.FunctionName === 'QuillmarkEcho') {
      return { LibVersion: '1,6,5,12020', result: '0', ServerVersion: '1.0.23.0510', SessionID: 'ABCD1234_SID' };
    }
    if (fields.FunctionName === 'QuillmarkClose') return {};
    const handler = functions[fields.FunctionName];
    return { result: handler ? handler(fields) : '61005' };
  });
}

// ---- encoding ----

test('a request is the Base64 UTF-8 JSON in the form field, with no raw "+", "/" or "="', () => {
  const fields = { FunctionName: 'GPKI_SignData', sData: 'Ünïcödé ✓ 𝄞 "quoted"\r\n\t', iFlags: 8, flag: true };
  const body = encodeRequest(fields);
  assert.match(body, /^Parameter=[A-Za-z0-9%]+$/);
  const json = utf8(fromBase64(decodeURIComponent(body.slice('Parameter='.length))));
  assert.equal(json, requestJson(fields));
  assert.deepEqual(JSON.parse(json), {
    FunctionName: 'GPKI_SignData', sData: 'Ünïcödé ✓ 𝄞 "quoted"\r\n\t', iFlags: '8', flag: 'true',
  });
});

test('values the agent cannot unescape travel Base64-marked; others as they are', () => {
  const cases = [
    ['C:\\temp\\x', true],
    ['bell\u0007', true],
    ['back\bspace', true],
    ['lone \ud800 surrogate', true],
    ['plain text', false],
    ['line\nfeed\ttab', false],
    ['', false],
  ];
  for (const [value, marked] of cases) {
    const sent = JSON.parse(requestJson({ v: value }));
    assert.equal(sent.v_QuillmarkBase64Flag === 'true', marked, JSON.stringify(value));
    const back = readRequest({ method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: encodeRequest({ v: value }) });
    assert.equal(back.v, marked && value.includes('\ud800') ? 'lone \ufffd surrogate' : value);
  }
  assert.deepEqual(JSON.parse(requestJson({ a: undefined, b: null, c: 0 })), { c: '0' });
});

test('answers decode from Base64 as UTF-8; anything else is a bad answer', () => {
  assert.deepEqual(decodeAnswer(answerBody({ result: 'CN=Ärger,O=例' , SessionID: 'X_SID' })),
    { result: 'CN=Ärger,O=例', SessionID: 'X_SID' });
  assert.deepEqual(decodeAnswer('{}'), {});
  for (const body of ['', '<html>', '[]', '{"result": 5}', '{"result": "%%%"}']) {
    assert.throws(() => decodeAnswer(body), (e) => e instanceof QuillmarkError && e.code === ErrorCode.BAD_ANSWER, body);
  }
});

// ---- connecting ----

test('connect probes, opens a session with the adapter key and version checks, then calls in it', async () => {
  const agent = fakeAgent({ 56454: agentWith({ GPKI_GetSlotCount: () => '1' }) });
  const client = await connect({ fetch: agent.fetch, minLibVersion: '1.6.0.0' });
  assert.deepEqual(agent.requests.shift().fields, { FunctionName: 'QuillmarkClose' });
  assert.equal(client.port, 56454);
  assert.equal(client.url, 'https://localhost:56454/');
  assert.equal(client.sessionId, 'ABCD1234_SID');
  assert.equal(client.serverVersion, '1.0.23.0510');
  assert.equal(client.libVersion, '1,6,5,12020');
  assert.deepEqual(agent.requests[0].fields, {
    PathID: PATH_ID, minServerVersion: '1.0.0.0', minLibVersion: '1.6.0.0', FunctionName: 'QuillmarkEcho',
  });
  assert.equal(await client.call('GPKI_GetSlotCount'), '1');
  assert.equal(agent.requests[1].fields.SessionId, 'ABCD1234_SID');
  assert.equal(agent.requests[1].fields.FunctionName, 'GPKI_GetSlotCount');
  // The opening keys go along, so a restarted agent opens the session again under its id.
  assert.equal(agent.requests[1].fields.PathID, PATH_ID);
  assert.equal(agent.requests[1].fields.minServerVersion, '1.0.0.0');

  await client.close();
  assert.equal(agent.requests[2].fields.FunctionName, 'QuillmarkClose');
  await assert.rejects(client.call('GPKI_GetSlotCount'), (e) => e.code === ErrorCode.CLOSED);
  assert.equal(agent.requests.length, 3);
});

test('connect names the adapter by folder and name when asked to, without the path key', async () => {
  const agent = fakeAgent({ 56454: agentWith() });
  await connect({ fetch: agent.fetch, libDir: 'KVL', comName: 'KVLZDGPKICryptATLAdapter' });
  assert.equal(agent.requests[1].fields.PathID, undefined);
  assert.equal(agent.requests[1].fields.LibDir, 'KVL');
});

test('connect falls over to the next port when one refuses, hangs or is something else', async () => {
  const agent = fakeAgent({ 56454: 'hang', 56554: 'not-found', 56654: agentWith() });
  const started = Date.now();
  const client = await connect({ fetch: agent.fetch, timeout: 100 });
  assert.equal(client.port, 56654);
  assert.ok(Date.now() - started < 2000);

  // The time-out is for reaching the agent; opening the session may take longer.
  const slowOpen = (f) => (f.FunctionName === 'QuillmarkEcho'
    ? new Promise((resolve) => setTimeout(() => resolve(agentWith()(f)), 300)) : agentWith()(f));
  const slow = await connect({ fetch: fakeAgent({ 56454: slowOpen, 56554: agentWith() }).fetch, timeout: 50 });
  assert.equal(slow.port, 56454);

  // Another server's JSON answer is not the agent either.
  const second = await connect({ fetch: fakeAgent({ 56454: () => ({}), 56554: agentWith() }).fetch });
  assert.equal(second.port, 56554);
});

test('a port held by another user\'s agent is passed over, however it refuses', async () => {
  // Two users at once: the first user's agent holds the first port and turns the second user's
  // pages away; this user's agent listens on the next one.
  for (const refusal of ['refuse', 'tls-failure', 'cut', 'forbidden', () => ({ result: '61904' })]) {
    const agent = fakeAgent({ 56454: refusal, 56554: agentWith({ F: () => 'mine' }) });
    const client = await connect({ fetch: agent.fetch });
    assert.equal(client.port, 56554, String(refusal));
    assert.equal(await client.call('F'), 'mine');
    assert.ok(agent.requests.filter((r) => r.fields.SessionId).every((r) => r.port === 56554));
  }
});

test('an agent found nowhere is its own case, naming both causes', async () => {
  const agent = fakeAgent({ 56454: 'hang' });
  await assert.rejects(connect({ fetch: agent.fetch, timeout: 50 }), (e) => {
    assert.ok(e instanceof QuillmarkError);
    assert.equal(e.code, ErrorCode.UNREACHABLE);
    assert.ok(e.unreachable);
    assert.match(e.message, /not running/);
    assert.match(e.message, /blocked this page's access to the local network/);
    assert.match(e.message, /56454, 56554, 56654/);
    return true;
  });
  assert.deepEqual([...PORTS], [56454, 56554, 56654]);
});

// A public page whose requests to 127.0.0.1 the browser holds behind its local network
// permission: the message says what a person can do, and names the administrators' policies.
test('an agent held behind the browser\'s local network permission is reported as such', async () => {
  const permissions = (states) => ({
    asked: [],
    async query({ name }) {
      this.asked.push(name);
      if (!(name in states)) throw new TypeError(`unknown permission ${name}`);
      return { state: states[name] };
    },
  });
  const policies = /LocalNetworkAccess \(Firefox\).*LoopbackNetworkAllowedForUrls \/ LocalNetworkAccessAllowedForUrls \(Chromium\)/;
  const cases = [
    // Chromium 145+ and Firefox 153+, then Chromium 142 to 144.
    { states: { 'loopback-network': 'prompt' }, expected: 'prompt', words: /Allow the browser's prompt for this site/ },
    { states: { 'local-network-access': 'prompt' }, expected: 'prompt', words: /Allow the browser's prompt/ },
    { states: { 'loopback-network': 'denied' }, expected: 'denied', words: /in the site's settings/ },
    // Allowed, or a browser without the permission: the agent is simply not there.
    { states: { 'loopback-network': 'granted' }, expected: undefined, words: /not running/ },
    { states: {}, expected: undefined, words: /not running/ },
  ];
  for (const { states, expected, words } of cases) {
    const agent = fakeAgent({ 56454: 'hang' });
    await assert.rejects(connect({ fetch: agent.fetch, timeout: 20, permissions: permissions(states), pageHost: 'sign.example.org' }), (e) => {
      assert.equal(e.code, ErrorCode.UNREACHABLE);
      assert.equal(e.localNetworkAccess, expected);
      assert.match(e.message, words);
      assert.equal(policies.test(e.message), expected !== undefined, e.message);
      return true;
    });
  }
  // A page on this computer needs no permission: not asked.
  const local = permissions({ 'loopback-network': 'prompt' });
  await assert.rejects(connect({ fetch: fakeAgent({}).fetch, permissions: local, pageHost: 'localhost' }),
    (e) => e.localNetworkAccess === undefined && /not running/.test(e.message));
  assert.deepEqual(local.asked, []);
});

test('an agent that refuses the session stops the search with its code', async () => {
  for (const code of ['61203', '61204', '61905', '61777']) {
    const agent = fakeAgent({ 56454: (f) => probed(f, () => ({ result: code })), 56554: agentWith() });
    await assert.rejects(connect({ fetch: agent.fetch }), (e) => e.code === Number(code) && !e.unreachable);
    assert.deepEqual(agent.requests.map((r) => r.port), [56454, 56454]);
  }
  // An adapter without a version: the session id comes back without a result.
  const agent = fakeAgent({ 56454: (f) => probed(f, () => ({ SessionID: 'ABCD1234_SID' })), 56554: agentWith() });
  await assert.rejects(connect({ fetch: agent.fetch }), (e) => e.code === ErrorCode.BAD_ANSWER);
});

// ---- result codes and component errors ----

test('result codes reject with their meaning; other results are the output', async () => {
  const agent = fakeAgent({ 56454: agentWith({ F: (f) => f.answer }) });
  const client = await connect({ fetch: agent.fetch });
  const cases = [
    ['61005', /parameter is missing or the function name is unknown \(61005\)/],
    ['61016', /required parameter is missing \(61016\)/],
    ['61009', /not allowed/],
    ['61019', /store is full/],
    ['61001', /deciphered/],
  ];
  for (const [code, meaning] of cases) {
    await assert.rejects(client.call('F', { answer: code }), (e) => {
      assert.ok(e instanceof QuillmarkError);
      assert.equal(e.code, Number(code));
      assert.equal(e.functionName, 'F');
      assert.match(e.message, /^the request failed: /);
      assert.match(e.message, meaning);
      return true;
    });
  }
  for (const output of ['0', '', '61999', '610050', 'CN=61005', '3002']) {
    assert.equal(await client.call('F', { answer: output }), output);
  }
});

test('a component failure carries the component error value from get_lastError', async () => {
  let lastError = '3002';
  const agent = fakeAgent({
    56454: agentWith({ GPKI_SignData: () => '61011', get_lastError: () => lastError, GPKI_Decrypt2File: () => '61011' }),
  });
  const client = await connect({ fetch: agent.fetch });
  await assert.rejects(client.sign('text', { pin: '000000' }), (e) => {
    assert.equal(e.code, 61011);
    assert.equal(e.componentError, 3002);
    assert.ok(e.wrongPin);
    assert.equal(e.functionName, 'GPKI_SignData');
    // For people: what failed and why, with the code, and no function name.
    assert.equal(e.message, 'signing failed: wrong PIN (3002)');
    return true;
  });
  lastError = '3004';
  await assert.rejects(client.sign('text'), (e) => e.wrongPin && /next wrong one locks/.test(e.message));
  lastError = '61011';
  await assert.rejects(client.sign('text'), (e) => e.code === 61011 && e.componentError === undefined);
  // A successful call resets the last error: "61011" was then the output (61011 bytes written).
  lastError = '0';
  assert.equal(await client.call('GPKI_Decrypt2File', {}), '61011');
});

test('helpers send the parameter names the adapter reads', async () => {
  const seen = [];
  const record = (result) => (fields) => { seen.push(fields); return result; };
  const agent = fakeAgent({
    56454: agentWith({
      GPKI_EnumCertsToString: record('AAA;BBB;'),
      CAPICertGetSubject: record('CN=Demo User'),
      CAPICertGetIssuer: record('CN=Demo CA'),
      CAPICertGetSerialNumber: record('02'),
      CAPICertGetNotBefore: record('2026-01-01 00:00:00'),
      CAPICertGetNotAfter: record('2031-01-01 00:00:00'),
      GPKI_SignData: record('MIIB'),
      GPKI_DecryptEx: record('plain'),
      GPKI_EncryptByCert: record('MIIC'),
      GPKI_XMLSignTemplate: record('<signed/>'),
      setQuillmarkValue: record('0'),
      getQuillmarkValue: record('stored'),
      GPKI_GetErrorPINCount: record('2'),
    }),
  });
  const client = await connect({ fetch: agent.fetch });
  const certificates = await client.listCertificates();
  assert.deepEqual(certificates.map((c) => [c.certificate, c.subject, c.issuer, c.notAfter]),
    [['AAA', 'CN=Demo User', 'CN=Demo CA', '2031-01-01 00:00:00'], ['BBB', 'CN=Demo User', 'CN=Demo CA', '2031-01-01 00:00:00']]);
  assert.equal(seen[1].strCert, 'AAA');

  const pick = (keys) => Object.fromEntries(keys.map((k) => [k, seen.at(-1)[k]]));
  await client.sign('pay 10', { pin: '123456', detached: true, noSigningTime: true, hash: 'SHA-512' });
  assert.deepEqual(pick(['sOptPIN', 'sData', 'iFlags', 'iHashFlag']),
    { sOptPIN: '123456', sData: 'pay 10', iFlags: '9', iHashFlag: '4' });
  await client.encrypt('AAA', 'secret');
  assert.deepEqual(pick(['strCert', 'strData', 'iFlags']), { strCert: 'AAA', strData: 'secret', iFlags: '0' });
  await client.decrypt('MIIC', { pin: '123456' });
  assert.deepEqual(pick(['sOptPIN', 'strCipher', 'iFlags', 'iKeyUsage']),
    { sOptPIN: '123456', strCipher: 'MIIC', iFlags: '0', iKeyUsage: '0' });
  await client.xmlSign('<a/>', { pin: '1', signatureId: 'S1' });
  assert.deepEqual(pick(['bstrPIN', 'bstrXML', 'bstrSignId']), { bstrPIN: '1', bstrXML: '<a/>', bstrSignId: 'S1' });
  await client.setChannelValue('ch', 'v', { domains: ['localhost', '.example.com'], timeout: 5 });
  assert.deepEqual(pick(['channel', 'domain_list', 'timeout', 'value']),
    { channel: 'ch', domain_list: 'localhost;.example.com', timeout: '5', value: 'v' });
  assert.equal(await client.getChannelValue('ch'), 'stored');
  assert.equal(await client.pinErrorCount(), 2);
  await assert.rejects(client.setChannelValue('ch', 'v'), TypeError);
});

test('the declarations name every export of the module', () => {
  const declarations = readFileSync(new URL('../quillmark.d.ts', import.meta.url), 'utf8');
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(quillmark).sort());
});
