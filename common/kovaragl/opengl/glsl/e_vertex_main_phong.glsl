// The Phong vertex stage: the lighting runs per fragment.
void main()
{
    gl_Position = utilDefaultVertex();
    utilDefaultVertexPhong();
}
