// The marketplace and usage service (Tovrel) for tests, on the identity fake: the same scripting and recording,
// plus default replies for the marketplace routes the backend calls. A test scripts its own per method and path
// (scripted replies come first); a second instance is another origin.
//
// As a program: node fake_marketplace.mjs [--https]  (the commands of fake_http_service.mjs)
// Default: POST /api/tovrel/skills/{id}/download answers {data: DEFAULT_SKILL_PACKAGE} for any identifier.
import { createHash } from "node:crypto";
import { runFakeServiceProgram } from "./fake_http_service.mjs";
import { identityServiceOptions } from "./fake_identity_service.mjs";

const SKILL_BYTES = Buffer.from("PK fake skill package");

export const DEFAULT_SKILL_PACKAGE = {
  content_base64: SKILL_BYTES.toString("base64"),
  archive_digest: createHash("sha256").update(SKILL_BYTES).digest("hex"),
  size_bytes: SKILL_BYTES.length,
};

function marketplaceFallback(recorded) {
  if (recorded.method === "POST" && /^\/api\/tovrel\/skills\/[^/]+\/download$/.test(recorded.path))
    return { bodyJson: { data: DEFAULT_SKILL_PACKAGE } };
  return undefined;
}

export function marketplaceServiceOptions() {
  const identity = identityServiceOptions();
  return {
    ...identity,
    fallback: (recorded) => marketplaceFallback(recorded) ?? identity.fallback(recorded),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) runFakeServiceProgram(marketplaceServiceOptions());
