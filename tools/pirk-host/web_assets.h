#ifndef PIRK_HOST_WEB_ASSETS_H
#define PIRK_HOST_WEB_ASSETS_H

#include <cstddef>

namespace pirk_host {

// The files of the web page, built into the program from tools/pirk-host/web
// (see embed_web_assets.cmake), so that it needs no files beside it and works
// offline.
struct WebAsset {
    const char *path;  // as requested, "/index.html"
    const char *type;  // the Content-Type
    const unsigned char *data;
    std::size_t size;
};

extern const WebAsset web_assets[];
extern const std::size_t web_asset_count;

}  // namespace pirk_host

#endif
