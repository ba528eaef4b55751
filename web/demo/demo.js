// The demo page: everything goes through the Quillmark client.
import { connect, QuillmarkError } from '../quillmark.js';
import { verifySignedData } from './cms.js';

const $ = (id) => document.getElementById(id);
let client = null;
let connected = false;
let certificates = [];

const XML_TEMPLATE = `<?xml version="1.0" encoding="UTF-8"?>
<Order Id="order">
  <Item>Pay 10 to Bob</Item>
  <ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="sig">
    <ds:SignedInfo>
      <ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
      <ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
      <ds:Reference URI="">
        <ds:Transforms>
          <ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
        </ds:Transforms>
        <ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
        <ds:DigestValue></ds:DigestValue>
      </ds:Reference>
    </ds:SignedInfo>
    <ds:SignatureValue></ds:SignatureValue>
    <ds:KeyInfo><ds:X509Data></ds:X509Data></ds:KeyInfo>
  </ds:Signature>
</Order>`;

const sentence = (text) => text.charAt(0).toUpperCase() + text.slice(1);

// The page's own news (connection, session) at the top.
function show(text, kind = 'ok') {
  const message = $('message');
  message.textContent = sentence(text);
  message.className = `message ${kind}`;
}

// An action's outcome goes next to the action, where the person is looking: the note below its
// row of buttons (the header's actions use the top line).
function noteOf(button) {
  const next = button.closest('.row')?.nextElementSibling;
  return next && next.classList.contains('note') ? next : null;
}

function tell(button, text, kind = 'ok') {
  const note = noteOf(button);
  if (!note) {
    show(text, kind);
    return;
  }
  note.textContent = sentence(text);
  note.className = `note ${kind}`;
  note.setAttribute('role', kind === 'error' ? 'alert' : 'status');
}

function setResult(id, text, ok) {
  $(id).textContent = text;
  $(id).className = `result ${ok ? 'ok' : 'error'}`;
}

function setConnected(on) {
  connected = on;
  for (const button of document.querySelectorAll('main button, #close-button')) {
    button.disabled = !on;
  }
}

// The client's message says what failed and why, in words ("signing failed: wrong PIN (3002)");
// a wrong PIN also tells how many wrong PINs the token has seen in a row.
async function explain(error) {
  if (!(error instanceof QuillmarkError)) return error.message || String(error);
  if (error.unreachable) {
    setConnected(false);
    $('status').textContent = 'The connection to the agent was lost.';
  }
  let text = `${error.message}.`;
  if (!error.wrongPin) return text;
  try {
    const count = await client.pinErrorCount();
    text += ` Wrong PINs in a row on this token: ${count}.`;
  } catch {
    // The count is a courtesy; the wrong PIN itself is the news.
  }
  return text;
}

// Runs one action of the page; its outcome is shown next to it, a failure never thrown. `run`
// answers the words of its success, if any.
function action(id, run) {
  const button = $(id);
  button.addEventListener('click', async () => {
    button.disabled = true;
    const note = noteOf(button);
    if (note) note.textContent = '';
    try {
      const done = await run();
      if (done) tell(button, done);
    } catch (error) {
      tell(button, await explain(error), 'error');
    } finally {
      button.disabled = !connected;
    }
  });
}

function selectedCertificate() {
  const chosen = document.querySelector('input[name="certificate"]:checked');
  return chosen ? certificates[Number(chosen.value)].certificate : '';
}

async function listCertificates() {
  certificates = await client.listCertificates();
  const body = $('certificates').tBodies[0];
  body.replaceChildren();
  if (certificates.length === 0) {
    const row = body.insertRow();
    const cell = row.insertCell();
    cell.colSpan = 5;
    cell.className = 'empty';
    cell.textContent = 'No certificates: is a token inserted?';
  }
  certificates.forEach((info, index) => {
    const row = body.insertRow();
    const pick = document.createElement('input');
    pick.type = 'radio';
    pick.name = 'certificate';
    pick.value = String(index);
    pick.checked = index === 0;
    pick.setAttribute('aria-label', info.subject);
    row.insertCell().append(pick);
    for (const text of [info.subject, info.issuer, info.notBefore, info.notAfter]) {
      row.insertCell().textContent = text;
    }
  });
}

async function start() {
  setConnected(false);
  $('status').textContent = 'Looking for the Quillmark agent…';
  try {
    client = await connect();
  } catch (error) {
    client = null;
    show(await explain(error), 'error');
    $('status').textContent = 'Not connected.';
    return;
  }
  $('status').textContent = `Connected to the agent ${client.serverVersion} on port ${client.port} ` +
    `(adapter ${client.libVersion}), session ${client.sessionId}.`;
  setConnected(true);
  show('Connected.');
  try {
    await listCertificates();
  } catch (error) {
    tell($('list-button'), await explain(error), 'error');
  }
}

$('xml').value = XML_TEMPLATE;
$('connect-button').addEventListener('click', async () => {
  if (client && !client.closed) await client.close().catch(() => {});
  await start();
});

action('close-button', async () => {
  await client.close();
  setConnected(false);
  $('status').textContent = `Session ${client.sessionId} closed.`;
  return 'Session closed.';
});

action('list-button', async () => {
  await listCertificates();
  return `${certificates.length} certificate(s) on the token.`;
});

action('pin-button', async () => {
  await client.verifyPin($('pin').value);
  return 'PIN accepted; this session is logged in.';
});

action('logout-button', async () => {
  await client.logout();
  return 'Logged out.';
});

action('sign-button', async () => {
  const signature = await client.sign($('sign-text').value, { pin: $('pin').value });
  $('signature').value = signature;
  setResult('verify-result', '', true);
  return 'Signed.';
});

action('verify-button', async () => {
  try {
    const { content, certificate } = await verifySignedData($('signature').value);
    const signer = await client.call('CAPICertGetSubject', { strCert: certificate, iFlags: 0 });
    const text = new TextDecoder().decode(content);
    setResult('verify-result', `Valid signature by ${signer} over "${text}".`, true);
  } catch (error) {
    if (error instanceof QuillmarkError) throw error;
    setResult('verify-result', `Not valid: ${error.message}.`, false);
  }
});

action('encrypt-button', async () => {
  const certificate = selectedCertificate();
  if (!certificate) throw new Error('Choose a certificate first.');
  $('cipher').value = await client.encrypt(certificate, $('plain-text').value);
  setResult('decrypted', '', true);
  return 'Encrypted.';
});

action('decrypt-button', async () => {
  const plain = await client.decrypt($('cipher').value.trim(), { pin: $('pin').value });
  setResult('decrypted', `Decrypted: ${plain}`, true);
  return 'Decrypted.';
});

action('xml-button', async () => {
  $('signed-xml').value = await client.xmlSign($('xml').value, { pin: $('pin').value });
  return 'XML signed.';
});

action('store-button', async () => {
  await client.setChannelValue($('channel').value, $('channel-value').value, {
    domains: $('channel-domains').value,
    timeout: Number($('channel-timeout').value) || 0,
  });
  setResult('channel-result', `Stored under "${$('channel').value}".`, true);
});

action('read-button', async () => {
  const value = await client.getChannelValue($('channel').value);
  setResult('channel-result', value === ''
    ? 'Nothing to read: unknown channel, host not allowed, or expired.'
    : `Read: ${value}`, value !== '');
});

start();
