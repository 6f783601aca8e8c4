// The object store that pre-signed part uploads go to, for tests, on the fake HTTP service over HTTPS: requests
// are recorded, a test scripts the replies it needs per method and path, and any other PUT gets 200 with the
// quoted MD5 of its body as ETag, as object stores answer a part.
//
// As a program: node fake_object_store.mjs --tls-dir=DIR  (the commands of fake_http_service.mjs; DIR holds a
// certificate for the test's object-storage host names)
import { createHash } from "node:crypto";
import { runFakeServiceProgram } from "./fake_http_service.mjs";

export const objectStoreOptions = {
  fallback: (recorded) => recorded.method === "PUT"
    ? { headers: { ETag: `"${createHash("md5").update(Buffer.from(recorded.bodyBase64, "base64")).digest("hex")}"` } }
    : { status: 405, body: "" },
};

if (import.meta.url === `file://${process.argv[1]}`) runFakeServiceProgram(objectStoreOptions);
