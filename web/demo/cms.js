// Checks a CMS SignedData in the page itself, with the browser's WebCrypto: the content's digest
// against the signed messageDigest, and the signature over the signed attributes against the
// public key of the signer's certificate inside it. No chain or revocation check.

const OIDS = {
  '2.16.840.1.101.3.4.2.1': 'SHA-256',
  '2.16.840.1.101.3.4.2.2': 'SHA-384',
  '2.16.840.1.101.3.4.2.3': 'SHA-512',
  '1.3.14.3.2.26': 'SHA-1',
};
const RSA_KEY = '1.2.840.113549.1.1.1';
const EC_KEY = '1.2.840.10045.2.1';
const CURVES = { '1.2.840.10045.3.1.7': 'P-256', '1.3.132.0.34': 'P-384', '1.3.132.0.35': 'P-521' };
const MESSAGE_DIGEST = '1.2.840.113549.1.9.4';

class Der {
  constructor(bytes, offset = 0) {
    if (offset + 2 > bytes.length) throw new Error('truncated DER');
    this.bytes = bytes;
    this.tag = bytes[offset];
    let length = bytes[offset + 1];
    let header = 2;
    if (length & 0x80) {
      const count = length & 0x7f;
      if (count === 0 || count > 4) throw new Error('unsupported DER length');
      length = 0;
      for (let i = 0; i < count; i++) length = length * 256 + bytes[offset + 2 + i];
      header += count;
    }
    this.start = offset;
    this.contentStart = offset + header;
    this.end = this.contentStart + length;
    if (this.end > bytes.length) throw new Error('truncated DER');
  }
  get content() {
    return this.bytes.subarray(this.contentStart, this.end);
  }
  get whole() {
    return this.bytes.subarray(this.start, this.end);
  }
  children() {
    const out = [];
    for (let at = this.contentStart; at < this.end;) {
      const child = new Der(this.bytes, at);
      out.push(child);
      at = child.end;
    }
    return out;
  }
  oid() {
    const c = this.content;
    const parts = [Math.floor(c[0] / 40), c[0] % 40];
    let value = 0;
    for (let i = 1; i < c.length; i++) {
      value = value * 128 + (c[i] & 0x7f);
      if (!(c[i] & 0x80)) {
        parts.push(value);
        value = 0;
      }
    }
    return parts.join('.');
  }
}

function equalBytes(a, b) {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

// ECDSA signatures are DER (r, s) in CMS and r || s in WebCrypto.
function rawEcdsa(der, size) {
  const out = new Uint8Array(2 * size);
  new Der(der).children().forEach((part, i) => {
    let n = part.content;
    while (n.length > size && n[0] === 0) n = n.subarray(1);
    out.set(n, (i + 1) * size - n.length);
  });
  return out;
}

/**
 * Verifies Base64 CMS SignedData with its content inside. Answers { content (bytes),
 * certificate (Base64 DER of the signer) }; throws when anything does not match.
 */
export async function verifySignedData(base64) {
  if (!globalThis.crypto || !crypto.subtle) {
    throw new Error('WebCrypto needs a secure page (https, or http on localhost)');
  }
  const bytes = Uint8Array.from(atob(base64.replace(/\s+/g, '')), (c) => c.charCodeAt(0));
  const signedData = new Der(bytes).children()[1].children()[0].children();
  const encapsulated = signedData[2].children();
  if (encapsulated.length < 2) throw new Error('the signature does not hold its content');
  const content = encapsulated[1].children()[0].content;
  const certificates = signedData.find((d) => d.tag === 0xa0)?.children() ?? [];
  const signerInfo = signedData[signedData.length - 1].children()[0].children();
  const serial = signerInfo[1].children()[1].content;
  const hash = OIDS[signerInfo[2].children()[0].oid()];
  if (!hash) throw new Error('unsupported digest algorithm');
  const attributes = signerInfo[3];
  if (attributes.tag !== 0xa0) throw new Error('no signed attributes');
  const signature = signerInfo[5].content;

  const certificate = certificates.find(
    (c) => equalBytes(c.children()[0].children().find((d) => d.tag === 0x02).content, serial));
  if (!certificate) throw new Error('the signer\'s certificate is not inside the signature');

  const digest = new Uint8Array(await crypto.subtle.digest(hash, content));
  const messageDigest = attributes.children()
    .find((a) => a.children()[0].oid() === MESSAGE_DIGEST)?.children()[1].children()[0].content;
  if (!messageDigest || !equalBytes(messageDigest, digest)) {
    throw new Error('the content does not match the signed digest');
  }

  // The signature covers the attributes as a SET, not under their [0] tag.
  const signed = Uint8Array.from(attributes.whole);
  signed[0] = 0x31;
  const tbs = certificate.children()[0].children();
  const spki = tbs[tbs[0].tag === 0xa0 ? 6 : 5];
  const algorithm = spki.children()[0].children();
  let valid;
  if (algorithm[0].oid() === RSA_KEY) {
    const key = await crypto.subtle.importKey('spki', spki.whole,
      { name: 'RSASSA-PKCS1-v1_5', hash }, false, ['verify']);
    valid = await crypto.subtle.verify('RSASSA-PKCS1-v1_5', key, signature, signed);
  } else if (algorithm[0].oid() === EC_KEY) {
    const namedCurve = CURVES[algorithm[1].oid()];
    const key = await crypto.subtle.importKey('spki', spki.whole, { name: 'ECDSA', namedCurve },
      false, ['verify']);
    const size = { 'P-256': 32, 'P-384': 48, 'P-521': 66 }[namedCurve];
    valid = await crypto.subtle.verify({ name: 'ECDSA', hash }, key, rawEcdsa(signature, size),
      signed);
  } else {
    throw new Error('unsupported key algorithm');
  }
  if (!valid) throw new Error('the signature does not match the signer\'s key');
  let binary = '';
  for (const b of certificate.whole) binary += String.fromCharCode(b);
  return { content, certificate: btoa(binary) };
}
