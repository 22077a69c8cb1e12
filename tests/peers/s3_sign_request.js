// Prints the Authorization header that the SDK's Signature Version 4 signer gives a request, for
// checking the header signature of our S3 listing. argv[2]: {"method", "host", "path", "query":
// {k: v}, "headers": {name: value}, "region", "ak", "sk", "date" (ms)}. The path is signed as
// given (already escaped, no second escaping).
const { SignatureV4 } = require('@smithy/signature-v4');
const crypto = require('crypto');

// The hash the signer asks for: SHA-256, or HMAC-SHA256 under a secret.
class Sha256 {
  constructor(secret) {
    this.h = secret ? crypto.createHmac('sha256', Buffer.from(secret)) : crypto.createHash('sha256');
  }
  update(data) { this.h.update(data); }
  async digest() { return new Uint8Array(this.h.digest()); }
}

async function main() {
  const r = JSON.parse(process.argv[2]);
  const signer = new SignatureV4({
    service: 's3',
    region: r.region,
    credentials: { accessKeyId: r.ak, secretAccessKey: r.sk },
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const signed = await signer.sign(
    { method: r.method, protocol: 'http:', hostname: r.host, path: r.path, query: r.query, headers: r.headers },
    { signingDate: new Date(r.date) },
  );
  console.log(signed.headers.authorization);
}
main().catch((err) => { console.error(err); process.exit(1); });
