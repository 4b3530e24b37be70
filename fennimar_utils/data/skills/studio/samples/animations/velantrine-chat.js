// A chat bubble conversation that types itself out.
composition({ width: 1080, height: 1920, fps: 30, duration: 8, background: "#0b0b10" });

const lines = [
  { who: "user", text: "Can you plan my week?" },
  { who: "persona", text: "Sure. Three focus blocks and a long walk on Friday." },
];

lines.forEach((line, i) => {
  scene({
    from: i * 3, to: 8,
    draw(ctx, t, p) {
      const shown = Vector.typewriter(line.text, clamp(t / 2, 0, 1));
      const x = line.who === "user" ? 540 : 80;
      Vector.box(ctx, x, 300 + i * 260, 460, 200, { radius: 36, fill: line.who === "user" ? "#3a5bff" : "#1c1c26" });
      Vector.text(ctx, shown, { x: x + 32, y: 380 + i * 260, size: 40, color: "#ffffff" });
    },
  });
});
