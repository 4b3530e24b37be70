// Slow push through layered plates with a title.
composition({ width: 1920, height: 1080, fps: 24, duration: 12, background: "#000" });

const stars = rng(7);
const points = range(300).map(() => ({ x: stars() * 1920, y: stars() * 1080, z: stars() }));

scene({ from: 0, to: 12, draw(ctx, t) {
  for (const s of points) {
    const d = 1 + t * 0.08 * (1 + s.z);
    ctx.fillStyle = `rgba(255,255,255,${0.3 + 0.7 * s.z})`;
    ctx.fillRect(960 + (s.x - 960) * d, 540 + (s.y - 540) * d, 2, 2);
  }
}});

scene({ from: 4, to: 12, draw(ctx, t) {
  Vector.text(ctx, "The horizon moves", { x: 960, y: 540, size: 96, color: `rgba(255,255,255,${clamp(t / 2, 0, 1)})`, align: "center" });
}});
