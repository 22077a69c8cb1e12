// Prints the signed GET URL that ali-oss makes for each key of the JSON array argv[2], one per
// line, with the clock stubbed. Environment: PORT (the endpoint is http://localhost:PORT with the
// bucket in the path), BUCKET, AK, SK, EXPIRES (seconds), NOW (ms).
const OSS = require('ali-oss');

const e = process.env;
Date.now = () => Number(e.NOW);
const client = new OSS({ endpoint: `http://localhost:${e.PORT}`, bucket: e.BUCKET, accessKeyId: e.AK,
  accessKeySecret: e.SK, sldEnable: true });
for (const key of JSON.parse(process.argv[2])) {
  console.log(client.signatureUrl(key, { expires: Number(e.EXPIRES), method: 'GET' }));
}
