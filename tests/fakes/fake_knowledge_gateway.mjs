// The knowledge gateway (Dravo) for tests, on the fake HTTP service: requests are recorded, a test scripts the
// replies it needs per method and path (status, body, gzip, delayed head, a head held while a file exists, stall, truncated body), and any other
// request gets 200 {"ok":true}.
//
// As a program: node fake_knowledge_gateway.mjs [--https]  (the commands of fake_http_service.mjs)
import { runFakeServiceProgram } from "./fake_http_service.mjs";

export const knowledgeGatewayOptions = { fallback: () => ({ bodyJson: { ok: true } }) };

if (import.meta.url === `file://${process.argv[1]}`) runFakeServiceProgram(knowledgeGatewayOptions);
