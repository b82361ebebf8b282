// A custom RTMP destination: the wizard's list and `customDestinations` of the page settings.
export interface CustomDestination {
  url: string;
  key: string;
}

export interface ProxyArg {
  kind: string;
  host: string;
  port: number;
  username: string | null;
  password: string | null;
}

// One element of `streams` in the arguments of create_stream_session.
export interface StreamConfigArg {
  id: string;
  platform: string;
  stream_key: string;
  rtmp_url: string;
  bitrate: number;
  orientation: string;
  proxy?: ProxyArg;
}

// The argument object of create_stream_session as the wizard builds it.
export interface CreateSessionArgs {
  name: string | null;
  videoPath: string;
  isFolder: boolean;
  loopEnabled: boolean;
  streams: StreamConfigArg[];
  encoder: string;
}
