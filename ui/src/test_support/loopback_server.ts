// A real HTTP server on 127.0.0.1 for the page's account-service client. Each
// route answers what the test set for it; every request is recorded, and a
// reply can be held back until the test lets it go.
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export type Reply = { status?: number; body?: string; json?: unknown };

export type RecordedRequest = { method: string; path: string; query: string; headers: IncomingHttpHeaders; body: string };

export type LoopbackServer = {
  base: string;
  requests: RecordedRequest[];
  answer(path: string, reply: Reply): void;
  // The next request on `path` waits until the returned function is called.
  hold(path: string): () => void;
  close(): Promise<void>;
};

export async function start_loopback_server(): Promise<LoopbackServer> {
  const replies = new Map<string, Reply>();
  const holds = new Map<string, Promise<void>>();
  const requests: RecordedRequest[] = [];
  const server: Server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", async () => {
      const url = new URL(request.url ?? "/", "http://127.0.0.1");
      const path = url.pathname.replace(/^\/api/, "");
      requests.push({ method: request.method ?? "", path, query: url.search, headers: request.headers, body });
      const held = holds.get(path);
      if (held) {
        holds.delete(path);
        await held;
      }
      const reply = replies.get(path) ?? { status: 404 };
      response.statusCode = reply.status ?? 200;
      if (reply.json !== undefined) {
        response.setHeader("Content-Type", "application/json");
        response.end(JSON.stringify(reply.json));
      } else {
        response.end(reply.body ?? "");
      }
    });
  });
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}/api`,
    requests,
    answer: (path, reply) => replies.set(path, reply),
    hold(path) {
      let release = () => {};
      holds.set(path, new Promise<void>((resolve) => (release = resolve)));
      return () => release();
    },
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
