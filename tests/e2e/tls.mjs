// Certificates for the loopback HTTPS servers of the tests, made with the openssl tool.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

/** A self-signed certificate naming `name` (an IP address or a host name). */
export function certificate(dir, name = "127.0.0.1") {
  const key = join(dir, "key.pem");
  const cert = join(dir, "cert.pem");
  const san = /^[\d.]+$/.test(name) ? `IP:${name}` : `DNS:${name}`;
  const r = spawnSync("openssl", [
    "req",
    "-x509",
    "-newkey",
    "ec",
    "-pkeyopt",
    "ec_paramgen_curve:P-256",
    "-nodes",
    "-days",
    "1",
    "-subj",
    `/CN=${name}`,
    "-addext",
    `subjectAltName=${san}`,
    "-keyout",
    key,
    "-out",
    cert,
  ]);
  assert.equal(r.status, 0, String(r.stderr));
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}
