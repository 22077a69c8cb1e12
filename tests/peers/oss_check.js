// Checks the fake OSS server of the tests with the ali-oss client: prints one JSON line with what
// the client saw. argv[2]: {"port", "bucket", "ak", "sk", "prefix", "getKey", "signKey"}.
// The endpoint is http://localhost:PORT with the bucket in the path (sldEnable), since the client
// refuses IP endpoints for URLs.
const http = require('http');
const OSS = require('ali-oss');

function fetch(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

async function main() {
  const a = JSON.parse(process.argv[2]);
  const opts = { endpoint: `http://localhost:${a.port}`, bucket: a.bucket, accessKeyId: a.ak,
    accessKeySecret: a.sk, sldEnable: true, timeout: 60000 };
  const client = new OSS(opts);
  const out = { pages: [] };
  let marker = '';
  for (;;) {
    const r = await client.list({ prefix: a.prefix, marker, 'max-keys': 2 });
    out.pages.push({ keys: (r.objects || []).map((o) => o.name), next: r.nextMarker || '', truncated: r.isTruncated });
    if (!r.isTruncated) break;
    marker = r.nextMarker;
  }
  // ali-oss sends encoding-type as a plain query parameter, outside the signed resource.
  out.encoded = (await client.list({ prefix: a.prefix, 'encoding-type': 'url' })).objects.map((o) => o.name);
  out.get = (await client.get(a.getKey)).content.toString();
  out.signed = await fetch(client.signatureUrl(a.signKey, { expires: 600 }).replace('localhost', '127.0.0.1'));
  try {
    await new OSS({ ...opts, accessKeySecret: 'wrong' }).get(a.getKey);
    out.wrongSecret = 'accepted';
  } catch (err) {
    out.wrongSecret = err.code;
  }
  console.log(JSON.stringify(out));
}
main().catch((err) => { console.error(err); process.exit(1); });
