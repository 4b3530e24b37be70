// A model launch card: logo, name and three numbers.
composition({ width: 1920, height: 1080, fps: 30, duration: 10, background: "#050508" });

const logo = image("samples/assets/glm.svg");

scene({ from: 0, to: 10, draw(ctx, t, p) {
  const s = lerp(0.8, 1, ease("out", clamp(t, 0, 1)));
  ctx.save();
  ctx.globalAlpha = clamp(t, 0, 1);
  ctx.translate(960, 380);
  ctx.scale(s, s);
  ctx.drawImage(logo, -120, -120, 240, 240);
  ctx.restore();
}});

scene({ from: 2, to: 10, draw(ctx, t) {
  Vector.text(ctx, "A new model is live", { x: 960, y: 640, size: 72, weight: 700, color: "#fff", align: "center" });
  ["Context 128k", "Tools", "Thinking"].forEach((label, i) => {
    const a = clamp(t - i * 0.5, 0, 1);
    Vector.text(ctx, label, { x: 560 + i * 400, y: 800, size: 40, color: `rgba(255,255,255,${a})`, align: "center" });
  });
}});
