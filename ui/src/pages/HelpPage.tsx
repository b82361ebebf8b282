import './HelpPage.css';
export const SUPPORT_CONTACT = 'support@orvanto.invalid';

export function HelpPage() {
  return (
    <div className="page">
      <h1 className="page-title">Help</h1>
      <section className="card panel">
        <h2 className="panel-title">Getting Started</h2>
        <ol className="help-list">
          <li>
            Go to <strong>Streams</strong> and click <em>+ New Stream</em>.
          </li>
          <li>Pick a local video file, or a folder of videos, as the source.</li>
          <li>Toggle the platforms you want to broadcast to and paste each stream key.</li>
          <li>
            Choose orientation and bitrate, then click <em>Create Stream</em>.
          </li>
          <li>
            Press <em>Start</em> on the stream card to go live on all enabled platforms at once.
          </li>
        </ol>
      </section>
      <section className="card panel">
        <h2 className="panel-title">Stream Keys</h2>
        <p className="help-text">
          Each platform has its own stream key. Find it inside the streaming dashboard of the platform (YouTube Studio →
          Go Live, Facebook → Live Producer, TikTok LIVE Studio). Keys are sensitive — never share them.
        </p>
      </section>
      <section className="card panel">
        <h2 className="panel-title">Proxy</h2>
        <p className="help-text">
          Proxy tunneling works for <strong>YouTube, TikTok, and Twitch</strong> — all use plain RTMP. Supported types:
          HTTP, HTTPS (CONNECT) and SOCKS5, with optional username/password.
        </p>
        <p className="help-text">
          <strong>Facebook is not proxied.</strong> Facebook Live uses RTMPS (RTMP over TLS), and the underlying TLS
          handshake requires a direct connection to Facebook’s servers. If you enable a proxy, Facebook will still
          connect directly while YouTube/TikTok/Twitch route through the proxy.
        </p>
      </section>
      <section className="card panel">
        <h2 className="panel-title">Support</h2>
        <p className="help-text">
          Need a hand? Reach out at <strong>{SUPPORT_CONTACT}</strong>.
        </p>
      </section>
    </div>
  );
}
