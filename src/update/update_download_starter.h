#pragma once
// What the About box needs of its parent window to start a download it was asked for.

struct UpdateInfo;

class UpdateDownloadStarter {
public:
    virtual void _start_update_download(const UpdateInfo& update_info) = 0;

protected:
    ~UpdateDownloadStarter() = default;
};
