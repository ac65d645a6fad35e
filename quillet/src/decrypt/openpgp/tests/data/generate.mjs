// Writes the OpenPGP.js fixtures of the module's tests: messages GnuPG 2.2
// cannot write (PKESK v6, SEIPD v2, the AEAD Encrypted Data packet, X25519 and
// X448 keys, v6 certificates), each encrypted with a session key chosen here.
//
// Every key this script makes is a TEST-ONLY key, unprotected and committed
// on purpose; it protects nothing.
//
// Usage (outside the repository, never at build or test time):
//   cd SCRATCH && npm install openpgp@6 && node generate.mjs v6 OUTDIR
//   cd SCRATCH5 && npm install openpgp@5 && node generate.mjs v5 OUTDIR
import { createRequire } from 'node:module';
import { writeFileSync, appendFileSync } from 'node:fs';
import { join } from 'node:path';

const require = createRequire(join(process.cwd(), 'package.json'));
const openpgp = require('openpgp');
const [, , flavour, out] = process.argv;
// Longer than one 64-octet AEAD chunk, so chunking is exercised.
const plaintext = 'TEST-ONLY fixture line\n' + 'filler '.repeat(30) + '\nlast line\n';
const date = new Date('2024-06-01T00:00:00Z');

function hex(bytes) { return Buffer.from(bytes).toString('hex'); }
function keyBytes(n, seed) { return Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) & 0xff); }

async function makeKey(name, options) {
  const { privateKey, publicKey } = await openpgp.generateKey({
    userIDs: [{ name: `TEST-ONLY ${name}`, email: 'test-only@example.invalid' }],
    format: 'binary', date, ...options,
  });
  writeFileSync(join(out, `test-only-${name}.key`), privateKey);
  writeFileSync(join(out, `test-only-${name}.cert`), publicKey);
  return openpgp.readKey({ binaryKey: publicKey });
}

async function encrypt(file, key, { algorithm = 'aes256', aead, signingKey, config = {}, seed = 1 } = {}) {
  const data = keyBytes(algorithm === 'aes128' ? 16 : 32, seed);
  const sessionKey = { data, algorithm };
  if (aead) sessionKey.aeadAlgorithm = aead;
  // Binary literal data, as pass writes it (text mode would turn LF into CRLF).
  const message = await openpgp.createMessage({ binary: new TextEncoder().encode(plaintext), date });
  const bytes = await openpgp.encrypt({
    message, encryptionKeys: key, sessionKey, format: 'binary', date,
    signingKeys: signingKey, config,
  });
  writeFileSync(join(out, file), bytes);
  appendFileSync(join(out, 'session-keys.txt'), `${file} ${algorithm} ${hex(data)}\n`);
}

if (flavour === 'v6') {
  // v4 key on the legacy curves, advertising SEIPD v2: PKESK v6 (ECDH) + SEIPD v2.
  const legacy = await makeKey('v4-curve25519legacy', { type: 'ecc', curve: 'curve25519Legacy', config: { aeadProtect: true } });
  for (const mode of ['ocb', 'eax', 'gcm']) {
    await encrypt(`seipd2-${mode}-ecdh.pgp`, legacy, { aead: mode, config: { aeadProtect: true, preferredAEADAlgorithm: openpgp.enums.aead[mode], aeadChunkSizeByte: 0 } });
  }
  // v4 key with the RFC 9580 X25519 subkey: PKESK v3 (X25519) + SEIPD v1.
  const x25519v4 = await makeKey('v4-x25519', { type: 'curve25519' });
  await encrypt('seipd1-x25519-v3pkesk.pgp', x25519v4, { algorithm: 'aes128', seed: 2 });
  // Compressed inside SEIPD v1 and v2.
  await encrypt('seipd1-zlib-x25519.pgp', x25519v4, { algorithm: 'aes128', seed: 7, config: { preferredCompressionAlgorithm: openpgp.enums.compression.zlib } });
  await encrypt('seipd2-zip-ecdh.pgp', legacy, { aead: 'ocb', seed: 1, config: { aeadProtect: true, preferredCompressionAlgorithm: openpgp.enums.compression.zip } });
  // v6 keys: Ed25519/X25519 and Ed448/X448.
  const v6 = await makeKey('v6-x25519', { type: 'curve25519', config: { v6Keys: true } });
  await encrypt('seipd2-ocb-x25519.pgp', v6, { aead: 'ocb', seed: 3 });
  const v6x448 = await makeKey('v6-x448', { type: 'curve448', config: { v6Keys: true } });
  await encrypt('seipd2-ocb-x448.pgp', v6x448, { aead: 'ocb', seed: 4 });
  // A signed message inside SEIPD v2: the structure check must see it.
  const signer = await openpgp.readKey({ binaryKey: (await openpgp.generateKey({ userIDs: [{ name: 'TEST-ONLY signer' }], type: 'curve25519', format: 'binary', date })).privateKey });
  await encrypt('seipd2-ocb-signed.pgp', v6, { aead: 'ocb', signingKey: signer, seed: 5 });
} else if (flavour === 'v5') {
  // OpenPGP.js 5 writes the AEAD Encrypted Data packet (tag 20).
  const legacy = await makeKey('v5-curve25519', { type: 'ecc', curve: 'curve25519', config: { aeadProtect: true } });
  for (const mode of ['eax', 'ocb']) {
    await encrypt(`aead-${mode}-ecdh.pgp`, legacy, {
      aead: mode, seed: 6,
      config: { aeadProtect: true, preferredAEADAlgorithm: openpgp.enums.aead[mode], aeadChunkSizeByte: 0 },
    });
  }
}
