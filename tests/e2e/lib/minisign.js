// Release signatures made with the test key (tests/keys), as a release's
// signer publishes them for the update feed.
import { createHash, createPrivateKey, sign } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const keys = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "keys");

// A minisign signature file, in base64, of `data` hashed with BLAKE2b-512
// and signed with the test key.
export function minisign(data) {
  const privateKey = createPrivateKey(readFileSync(join(keys, "update_test_key.pem")));
  const keyLine = readFileSync(join(keys, "update_test_key.pub"), "utf8").split("\n")[1];
  const keyId = Buffer.from(keyLine, "base64").subarray(2, 10);
  const signature = sign(null, createHash("blake2b512").update(data).digest(), privateKey);
  const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:qvl_launcher`;
  const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
  const file = [
    "untrusted comment: signature from the test key",
    Buffer.concat([Buffer.from("ED"), keyId, signature]).toString("base64"),
    `trusted comment: ${trusted}`,
    global.toString("base64"),
    "",
  ].join("\n");
  return Buffer.from(file).toString("base64");
}
