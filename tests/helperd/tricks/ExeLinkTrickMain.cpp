// The executable of velquist-exe-link-trick: everything happens in its library, which never returns.
extern "C" int velquistExeLinkTrick(int argc, char **argv);

int main(int argc, char **argv)
{
    return velquistExeLinkTrick(argc, argv);
}
