// Prints the presigned GET URL that @aws-sdk/s3-request-presigner makes, one per line, for each
// key read as a JSON array from argv[2]; settings from the environment.
//   ENDPOINT, REGION, AK, SK, BUCKET, FORCE_PATH_STYLE ("1"), EXPIRES (seconds), DATE (ms)
const { S3Client, GetObjectCommand } = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');

async function main() {
  const e = process.env;
  const client = new S3Client({
    endpoint: e.ENDPOINT,
    region: e.REGION,
    forcePathStyle: e.FORCE_PATH_STYLE === '1',
    credentials: { accessKeyId: e.AK, secretAccessKey: e.SK },
    // A plain GET: no checksum mode asked for.
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
  });
  // The client names its operation in an "x-id" query parameter; a plain GET of the object
  // carries none, so it leaves before the URL is signed.
  client.middlewareStack.add(
    (next) => async (args) => {
      if (args.request && args.request.query) delete args.request.query['x-id'];
      return next(args);
    },
    { step: 'build', name: 'dropOperationId' },
  );
  for (const key of JSON.parse(process.argv[2])) {
    const url = await getSignedUrl(client, new GetObjectCommand({ Bucket: e.BUCKET, Key: key }), {
      expiresIn: Number(e.EXPIRES),
      signingDate: new Date(Number(e.DATE)),
    });
    console.log(url);
  }
}
main().catch((err) => { console.error(err); process.exit(1); });
