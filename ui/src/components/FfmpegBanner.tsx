import './FfmpegBanner.css';
export interface FfmpegStatus {
  checked: boolean;
  ok: boolean;
  msg: string;
}

export function FfmpegBanner({ status }: { status: FfmpegStatus }) {
  if (!status.checked || status.ok) return null;
  return (
    <div className="banner banner-danger" role="alert">
      <strong>FFmpeg not available.</strong>
      <span>
        {' Streaming will fail until a bundled ffmpeg is detected.'}
        <span className="banner-detail">{` (${status.msg})`}</span>
      </span>
    </div>
  );
}
