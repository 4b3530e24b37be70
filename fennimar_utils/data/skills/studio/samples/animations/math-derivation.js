// A derivation shown one line at a time, earlier lines dimmed.
composition({ width: 1920, height: 1080, fps: 30, duration: 12, background: "#fdfcf7" });

const steps = [
  "(a + b)^2 = (a + b)(a + b)",
  "= a^2 + ab + ba + b^2",
  "= a^2 + 2ab + b^2",
];

steps.forEach((step, i) => {
  scene({ from: i * 3, to: 12, draw(ctx, t) {
    const current = t < 3 || i === steps.length - 1;
    Vector.text(ctx, step, { x: 360, y: 320 + i * 160, size: 64, color: current ? "#111" : "#999" });
  }});
});

scene({ from: 9, to: 12, draw(ctx, t, p) {
  Vector.plot(ctx, (x) => x * x, { x: 1300, y: 300, w: 400, h: 400, from: -2, to: 2, color: "#3a5bff" });
}});
