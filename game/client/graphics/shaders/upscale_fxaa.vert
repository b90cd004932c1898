#version 450
// The upscale and antialiasing pass's full-screen triangle: (0, 0), (2, 0) and (0, 2) in texture space, covering
// the whole target. The draw's instance index travels in z and chooses the antialiasing branch.
//
// Vulkan's clip space points y down, so clip y = -1 is the top row of the target: the texture coordinate is the
// position itself, which puts the texture's top-left (0, 0) at the window's top-left.

layout(location = 0) out vec3 ndc_position_use_fxaa;

void main() {
  const vec2 position = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  ndc_position_use_fxaa = vec3(position, float(gl_InstanceIndex));
  gl_Position = vec4(2.0 * position - 1.0, 0.0, 1.0);
}
