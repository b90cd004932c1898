#version 450
// The composite pass's full-screen triangle: (0, 0), (2, 0) and (0, 2) scaled to clip space cover the whole target
// with one triangle, so no vertex buffer is needed.

void main() {
  const vec2 position = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(2.0 * position - 1.0, 0.0, 1.0);
}
