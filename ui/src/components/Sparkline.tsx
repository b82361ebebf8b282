import { formatFixed } from '../lib/format';
import { SPARK_HEIGHT, SPARK_WIDTH, sparklinePoints } from '../lib/sparkline';
import './Sparkline.css';

export function Sparkline({ values, label, color }: { values: number[]; label: string; color: string }) {
  const last = values.length > 0 ? values[values.length - 1] : undefined;
  return (
    <div className="sparkline">
      <div className="sparkline-head">
        <span className="sparkline-label">{label}</span>
        <span className="sparkline-value">{formatFixed(last, label === 'fps' ? 1 : 0)}</span>
      </div>
      <svg
        viewBox={`0 0 ${SPARK_WIDTH} ${SPARK_HEIGHT}`}
        width="100%"
        height={SPARK_HEIGHT}
        preserveAspectRatio="none"
        aria-hidden="true"
      >
        <polyline
          points={sparklinePoints(values)}
          fill="none"
          stroke={color}
          strokeWidth={1.5}
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      </svg>
    </div>
  );
}
