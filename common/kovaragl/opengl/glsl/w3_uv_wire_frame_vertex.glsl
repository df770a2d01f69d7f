// UV wire-frame vertex stage: the vertex is morphed and transformed as
// usual, but drawn at its texture coordinate in the plane z = 0 of model
// space, so the mesh's texture layout shows.
void main()
{
    morph_vertex();
    transform_vertex(v_vPosition, v_vNormal, v_vPosition, v_vNormal);
    gl_Position = u_mat4PerspectiveView * (u_mat4ModelView * vec4(v_vTextureCoord, 0.0, 1.0));
    utilDefaultVertexGouraud();
}
