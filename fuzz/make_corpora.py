#!/usr/bin/env python3
"""Writes the seed corpora (fuzz/corpus/<target>/) from the inputs the tests use.

Run again after changing it; certificates and CMS seeds are made afresh with openssl, so their
bytes change from run to run. Findings live beside the seeds as regression-* files and are not
touched here.
"""
import base64
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


# ---- the gate's Parameter field and the request map ----
REQUESTS = [
    '{"FunctionName":"QuillmarkEcho","SessionID":"","value":"hello"}',
    '{"QuillmarkMode":"QuillmarkEcho"}',
    '{"FunctionName":"setQuillmarkValue","channel":"c1","value":"v","domain_list":".example.com",'
    '"timeout":"30","SessionID":"AB12CD34_SID"}',
    '{"FunctionName":"getQuillmarkValue","channel":"c1","hide_result":"true"}',
    '{"FunctionName":"GPKI_Login","Pin":"1234","Pin_QuillmarkFlag":"true","value":"a*b"}',
    '{"value":"YWJj","value_QuillmarkBase64Flag":"true","x":"a==QuillmarkSlash==b",'
    '"x_QuillmarkSlashFlag":"TRUE"}',
    '{"value":"0011223344556677","value_QuillmarkEncryptFlag":"true"}',
    '{"minLibVersion":"1.0.23","minServerVersion":"1.0.0.1","topuidetect":"false","n":"-12x"}',
    '{"a":"\\"quoted\\"","b":null,"c":1,"d":true,"e":[1,2],"f":{"g":"h"}}',
    '{"QuillmarkClose":"true","SessionID":"AB12CD34_SID"}',
]
for i, text in enumerate(REQUESTS):
    put("gate_parameter", f"json-{i}", text)
    encoded = base64.b64encode(text.encode()).decode()
    put("gate_parameter", f"field-{i}", encoded)
put("gate_parameter", "field-escaped",
    base64.b64encode(b'{"value":"\xfb\xff?>"}').decode().replace("+", "%2B").replace("/", "%2F")
    .replace("=", "%3D"))
put("gate_parameter", "field-bad", "not base64 at all %2")

# ---- URL check list: list, newline, origin ----
URLS = [
    (".example.com", "https://app.example.com"),
    (".example.com", "https://a.b.example.com:444"),
    ("intranet.local", "http://intranet.local/"),
    ("a.test; intranet.local", "https://intranet.local:8443"),
    ("*", "https://anything.at.all:1"),
    ("*.example.", "https://www.example.org"),
    ("192.168.1.10", "https://192.168.1.10"),
    ("*", "ftp://app.example.com"),
    ("exa(mple.com", "https://exa(mple.com"),
    ("good.com; [bad", "https://good.com"),
    (" ;; ", "https://app.example.com"),
]
for i, (domains, origin) in enumerate(URLS):
    put("url_check", f"seed-{i}", f"{domains}\n{origin}")

# ---- AES text cipher ----
KEY = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
IV = b"KVLQuillmarkIV16".hex()
for i, text in enumerate([b"", b"hello", b"1234", b"x" * 40, "PIN\u00e9".encode()]):
    plain = b"QuillmarkAESCBC" + text + b"\0"
    cipher = run("openssl", "enc", "-aes-256-cbc", "-K", KEY, "-iv", IV, input=plain)
    put("aes_text", f"cipher-{i}", cipher)
    put("aes_text", f"plain-{i}", text)
put("aes_text", "cut", b"\x01" * 17)

# ---- channel frames ----
def frame(kind, payload):
    return b"QM" + kind + b"\0" + struct.pack("=I", len(payload)) + payload

put("channel_frame", "message", frame(b"M", b'{"From":"a", "To":"b"}\0'))
put("channel_frame", "empty-message", frame(b"M", b""))
put("channel_frame", "session-lock", frame(b"S", struct.pack("=i", 7)))
put("channel_frame", "session-short", frame(b"S", b"\x07\0"))
put("channel_frame", "too-long", b"QMM\0" + struct.pack("=I", (1 << 20) + 1))
put("channel_frame", "not-a-frame", b"GET / HTTP/1.1\r\n")

# ---- IPC messages ----
HASH = "A" * 128
MESSAGES = [
    '{"From":"QuillmarkWorker", "To":"KVLQuillmark.exe", "Instruction":"QuillmarkInstruction_Start",'
    ' "Message":"", "TimeValue":"14bc7411", "HashValue":"' + HASH + '"}',
    '{"TimeValue":"0123456789abcdefXYZ"}',
    '{"from":"x", "TO":"y", "Instruction":"", "hashvalue":"AB", "Other":"z"}',
    '{"From":"a\\"b", "To":"c", "Message":"m", "TimeValue":"", "HashValue":"x"}',
]
for i, text in enumerate(MESSAGES):
    put("ipc_message", f"seed-{i}", text)

# ---- worker command lines ----
COMMANDS = [
    "-start", "-START", "-allstop", "-uninstalldetect a.exe b", "-delete /tmp/x",
    "-KeyToByte k_RSA.pem", "\"-start", "KVLQuillmarkWorker.exe -start",
    "\"C:/Program Files/x.exe\" -a", "p \"two words\" x\"y z\"w", "p \\\"q\\\" \"a\\\\\" b",
    "p \"say \"\"hi\"\"\"", "C:\\dir\\p.exe x",
    "-uninstalldetect C:/Program Files/KVL/Un_A.exe C:/Program Files/KVL\n*.dll",
    "a*b*c\nabxbc",
]
for i, text in enumerate(COMMANDS):
    put("worker_command", f"seed-{i}", text)

# ---- Base64 ----
for i, text in enumerate(["", "YQ==", "YWI=", "YWJj", "YW Jj\nZA==", "%2B/==", "00ff7A", "!!"]):
    put("base64", f"seed-{i}", text)

# ---- certificates and CMS ----
with tempfile.TemporaryDirectory() as tmp:
    key, cert = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
    # Subject directory attributes: dateOfBirth (GeneralizedTime) and a PrintableString value.
    sda = ("DER:3034301a06082b06010505070901310e180c313938303031303131323030"
           "3030305a3016060355040431"
           "0f130d54657374205375726e616d6531")
    conf = os.path.join(tmp, "x.cnf")
    with open(conf, "w") as f:
        f.write("[req]\ndistinguished_name=dn\n[dn]\n[ext]\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "certificatePolicies=1.2.3.4\n2.5.29.9=" + sda + "\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-out", cert,
        "-subj", "/CN=Fuzz Seed/O=Quillmark/C=TW", "-days", "30", "-config", conf,
        "-extensions", "ext")
    der = run("openssl", "x509", "-in", cert, "-outform", "DER")
    put("der_certificate", "rsa-der", der)
    put("der_certificate", "rsa-pem", open(cert, "rb").read())
    put("der_certificate", "rsa-base64", base64.b64encode(der))
    eckey, eccert = os.path.join(tmp, "ek.pem"), os.path.join(tmp, "ec.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", eckey, "-out", eccert, "-subj", "/CN=EC Seed", "-days", "30")
    put("der_certificate", "ec-der", run("openssl", "x509", "-in", eccert, "-outform", "DER"))
    put("der_certificate", "oid", bytes.fromhex("06092a864886f70d010701"))

    data = os.path.join(tmp, "data.txt")
    with open(data, "wb") as f:
        f.write(b"signed and enveloped data")
    put("cms", "enveloped", run("openssl", "cms", "-encrypt", "-binary", "-aes256", "-in", data,
                                "-outform", "DER", cert))
    put("cms", "signed", run("openssl", "cms", "-sign", "-binary", "-in", data, "-signer", cert,
                             "-inkey", key, "-outform", "DER", "-nodetach"))
    put("cms", "signed-detached", run("openssl", "cms", "-sign", "-binary", "-in", data,
                                      "-signer", eccert, "-inkey", eckey, "-outform", "DER"))

# ---- XML templates: first byte = options (bit 0 file, 1 keep encoding, 2 no digests,
# 3 no signer, 4 ECDSA, 5 Id "sig") ----
TEMPLATE = """<?xml version="1.0" encoding="UTF-8"?>
<Order xmlns="urn:example:order">
  <Item qty="2">Caf&#233; au lait</Item>
  <Signature xmlns="http://www.w3.org/2000/09/xmldsig#" Id="sig">
    <SignedInfo>
      <CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
      <SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
      <Reference URI="">
        <Transforms>
          <Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
        </Transforms>
        <DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
        <DigestValue></DigestValue>
      </Reference>%EXTRA%
    </SignedInfo>
    <SignatureValue/>
    <KeyInfo><X509Data/></KeyInfo>
  </Signature>
</Order>
"""
EXTRA = [
    "",
    '\n      <Reference URI="data.txt"><DigestMethod '
    'Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue/></Reference>',
    '\n      <Reference URI="#item"><Transforms><Transform '
    'Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></Transforms><DigestMethod '
    'Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/><DigestValue/></Reference>',
]
for i, extra in enumerate(EXTRA):
    xml = TEMPLATE.replace("%EXTRA%", extra).replace("<Item ", '<Item Id="item" ')
    put("xml_template", f"rsa-{i}", bytes([0x20]) + xml.encode())
put("xml_template", "ecdsa", bytes([0x10]) + TEMPLATE.replace("%EXTRA%", "").replace(
    "rsa-sha256", "ecdsa-sha256").encode())
put("xml_template", "digests-only", bytes([0x08]) + TEMPLATE.replace("%EXTRA%", "").encode())
put("xml_template", "big5-file", bytes([0x03]) + TEMPLATE.replace("%EXTRA%", "").replace(
    "UTF-8", "BIG5").replace("Caf&#233;", "\u4e2d\u6587").encode("big5"))
put("xml_template", "entities", bytes([0x00]) + b'<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>')
print("corpora written to", ROOT)
