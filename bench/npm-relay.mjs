#!/usr/bin/env node
// The npm relay that `make bench` measures ingest beside: @nostr-relay/core with its SQLite
// event store and NIP-42 on, served by ws as its own example does, with its message validator.
// Started like the relay binary: PAIRLOOM_LISTEN (127.0.0.1:0 for a free port) and PAIRLOOM_DB;
// prints "… listening on 127.0.0.1:PORT" when ready and exits 0 on SIGTERM.
// The packages are CommonJS: take their exports from the default import.
import common from '@nostr-relay/common';
import core from '@nostr-relay/core';
import sqlite from '@nostr-relay/event-repository-sqlite';
import validation from '@nostr-relay/validator';
import { WebSocketServer } from 'ws';

const { createOutgoingNoticeMessage } = common;
const { NostrRelay } = core;
const { EventRepositorySqlite } = sqlite;
const { Validator } = validation;

const [host, port] = (process.env.PAIRLOOM_LISTEN ?? '127.0.0.1:0').split(':');
const repository = new EventRepositorySqlite(process.env.PAIRLOOM_DB ?? ':memory:');
await repository.init();
// With a hostname set the relay sends AUTH challenges and checks the relay tag's host.
const relay = new NostrRelay(repository, { hostname: host });
const validator = new Validator();

const wss = new WebSocketServer({ host, port: Number(port), maxPayload: 128 * 1024 });
wss.on('connection', (ws, req) => {
  relay.handleConnection(ws, req.socket.remoteAddress);
  ws.on('message', async (data) => {
    try {
      await relay.handleMessage(ws, await validator.validateIncomingMessage(data));
    } catch (error) {
      if (error instanceof Error) ws.send(JSON.stringify(createOutgoingNoticeMessage(error.message)));
    }
  });
  ws.on('close', () => relay.handleDisconnect(ws));
  ws.on('error', () => undefined);
});
wss.on('listening', () => {
  console.log(`npm relay listening on ${host}:${wss.address().port}`);
});

process.on('SIGTERM', () => {
  for (const ws of wss.clients) ws.terminate();
  wss.close(async () => {
    await relay.destroy();
    await repository.destroy();
    process.exit(0);
  });
});
