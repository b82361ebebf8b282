// What run.mjs and the specs both write for the peers they start; it reads no environment, so
// run.mjs can load it before it has set the specs' one.

// An nginx-rtmp ingest server's configuration: in the foreground and in one process, so that its
// pid stops it, with one application "live" on 127.0.0.1:port; `live` holds that application's
// lines beyond "live on;".
export function nginxRtmpConfig({ port, errorLog, pid, workerConnections, live = [] }) {
  return [
    'load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;',
    'daemon off;',
    'master_process off;',
    'worker_processes 1;',
    `error_log ${errorLog} info;`,
    `pid ${pid};`,
    `events { worker_connections ${workerConnections}; }`,
    'rtmp {',
    '  server {',
    `    listen 127.0.0.1:${port};`,
    '    application live {',
    '      live on;',
    ...live.map((line) => `      ${line}`),
    '    }',
    '  }',
    '}',
    '',
  ].join('\n');
}
