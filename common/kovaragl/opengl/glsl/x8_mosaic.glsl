// Mosaic: the screen copy behind the fragment, snapped to cells of the
// mosaic size in screen units.
uniform vec2 u_vMosaicSize;

void main()
{
    vec4 clip = u_mat4PerspectiveView * v_vPosition;
    vec2 s = clip.xy * 0.5 / clip.w + 0.5;
    s = floor(s / u_vMosaicSize) * u_vMosaicSize;
    write_frag2(_TEX2D(u_samplerViewportMapping, s), vec3(0.0));
}
