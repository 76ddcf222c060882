// A host file stream closed by scope, on every path.
#ifndef ZELK_HOSTFILE_H
#define ZELK_HOSTFILE_H

#include <cstdio>
#include <memory>

struct CFileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};
typedef std::unique_ptr<FILE, CFileCloser> PFILE;

#endif
