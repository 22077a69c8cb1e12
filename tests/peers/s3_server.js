// Starts s3rver on 127.0.0.1 with a free port in a fresh directory, creates the buckets and
// seeds the objects that the JSON of argv[2] names, then prints {"port": N} on one line and runs
// until its standard input closes (the test that started it ends).
//   argv[2]: {"buckets": {"name": [{"key": k, "body": b} | {"prefix": p, "count": n}, ...]}}
// A {"prefix", "count"} entry seeds p + "obj-0000" ... with each key as its own body.
// Credentials: S3RVER / S3RVER, region us-east-1.
const fs = require('fs');
const os = require('os');
const path = require('path');
const S3rver = require('s3rver');
const { S3Client, CreateBucketCommand, PutObjectCommand } = require('@aws-sdk/client-s3');

async function main() {
  const spec = JSON.parse(process.argv[2] || '{"buckets":{}}');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vamu-s3rver-'));
  const server = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dir });
  const { port } = await server.run();
  const client = new S3Client({
    endpoint: `http://127.0.0.1:${port}`,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
  });
  for (const [bucket, entries] of Object.entries(spec.buckets)) {
    await client.send(new CreateBucketCommand({ Bucket: bucket }));
    const objects = [];
    for (const e of entries) {
      if (e.prefix !== undefined) {
        for (let i = 0; i < e.count; i++) {
          const key = e.prefix + 'obj-' + String(i).padStart(4, '0');
          objects.push({ key, body: key });
        }
      } else {
        objects.push(e);
      }
    }
    for (let i = 0; i < objects.length; i += 64) {
      await Promise.all(objects.slice(i, i + 64).map((o) =>
        client.send(new PutObjectCommand({ Bucket: bucket, Key: o.key, Body: o.body }))));
    }
  }
  const stop = async () => {
    await server.close().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  };
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
  console.log(JSON.stringify({ port }));
}
main().catch((err) => { console.error(err); process.exit(1); });
