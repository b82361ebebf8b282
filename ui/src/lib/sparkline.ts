export const SPARK_WIDTH = 180;
export const SPARK_HEIGHT = 36;

// The polyline points of a sparkline in its 180 x 36 view box; all-zero values lie on the bottom.
export function sparklinePoints(values: number[]): string {
  if (values.length === 0) return '';
  const top = Math.max(Math.max(...values), 1);
  const bottom = Math.min(Math.min(...values), 0);
  const span = Math.max(top - bottom, 1);
  const step = 176 / Math.max(values.length - 1, 1);
  return values
    .map((value, i) => {
      const x = 2 + i * step;
      const y = 34 - ((value - bottom) / span) * 32;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
}
