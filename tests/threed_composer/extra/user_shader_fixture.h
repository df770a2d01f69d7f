// Made by tools/composer_fixtures.py user-shader-header; do not edit.
#pragma once

// clang-format off
namespace UserShaderFixtures {

const wchar_t *const k_every_type = LR"xml(<shader><feature language="glsl"/><uniforms><uniform name="speed" type="float" count="1"><range min="-2" max="8"/><default>1.5</default></uniform><uniform name="offset" type="vec3" count="3"><default>1 2 3</default></uniform><uniform name="mode" type="int" count="1"><selector><enum name="slow" num="0"/><enum name="fast" num="5"/></selector><name>モード</name><desc>速さの切り替え</desc><default>fast</default></uniform><uniform name="clock" type="float" count="1" sub_type="timer"><default>0.5</default></uniform><uniform name="tint" type="vec3" count="1" sub_type="color"><default>255 128 0</default></uniform><uniform name="frame" type="mat4" count="1"><default>1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16</default></uniform><uniform name="pattern" type="sampler" count="1"><default>checker</default></uniform><uniform name="skew" type="mat2" count="1"><default>1 0 0 0 1 0 0 0 1</default></uniform><uniform name="count" type="int" count="1"><default>7</default></uniform><uniform name="shift" type="vec2" count="1"><default>0.25 0.75</default></uniform><uniform name="weights" type="vec4" count="1"><default>1 2 3 4</default></uniform><uniform name="basis" type="mat3" count="1"><default>1 2 3 4 5 6 7 8 9</default></uniform></uniforms><fragment_shader>void main() {}</fragment_shader></shader>)xml";
const wchar_t *const k_reordered = LR"xml(<shader><feature language="glsl"/><uniforms><uniform name="offset" type="vec3" count="3"><default>1 2 3</default></uniform><uniform name="speed" type="vec2" count="1"/></uniforms><fragment_shader>void main() {}</fragment_shader></shader>)xml";
const wchar_t *const k_broken = LR"xml(<shader><feature language="glsl"/><uniforms><uniform name="speed" type="float" count="1"><range min="-2" max="8"/><default>1.5</default></uniform></uniforms><fragment_shader>void main() { this does not compile }</fragment_shader></shader>)xml";
const wchar_t *const k_colour_quad = LR"xml(<shader><feature language="glsl" base_shader="nothing"/><uniforms><uniform name="tint" type="vec3" count="1" sub_type="color"><default>255 255 255</default></uniform></uniforms><fragment_shader>uniform vec3 tint;
void main()
{
    write_frag1(vec4(tint, 1.0));
}
</fragment_shader></shader>)xml";

} // namespace UserShaderFixtures
// clang-format on
