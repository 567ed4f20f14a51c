/*
 * Holds every fixed text of the update flow as compile-time views, grouped by stage. Failures are
 * built by putting kUpdateFailedPrefix before a reason. A few texts are halves that wrap a value
 * inserted between them by their user.
 */
#pragma once
// The fixed texts of client updates. Every failure reaches the page as "UPDATE_FAILED: " + one of the
// reasons below (update_failed_error), except the plain kUpdateCancelled.
#include <string>
#include <string_view>

namespace calvisk {

inline constexpr std::string_view kUpdateFailedPrefix = "UPDATE_FAILED: ";
// It reaches the page without the failure prefix, so it never begins with kUpdateFailedPrefix and
// a plain comparison tells a cancel apart from a failure.
inline constexpr std::string_view kUpdateCancelled = "UPDATE_CANCELLED";

// For example, update_failed_error(kInvalidRoute) gives the prefix followed directly by that
// reason, with no further separator.
inline std::string update_failed_error(std::string_view reason) {
  return std::string(kUpdateFailedPrefix) + std::string(reason);
}

// Routes and addresses.
inline constexpr std::string_view kCheckForUpdateFirst = "请先检查新版本";
inline constexpr std::string_view kInvalidRoute = "下载线路无效";
inline constexpr std::string_view kRouteNeedsBrowser = "此线路需要打开下载页面";
inline constexpr std::string_view kInvalidInstallerUrl = "安装包地址无效";
// validate_installer_url returns this both when the address carries a user name or password and
// when its scheme is not allowed.
inline constexpr std::string_view kHttpsDirectLinkRequired = "内置下载必须使用HTTPS安装包直链";

// The update state's lock was left broken by a fault of an earlier holder.
inline constexpr std::string_view kUpdateStateBroken = "更新状态异常";

// Downloads.
inline constexpr std::string_view kInvalidOperationId = "下载任务无效";
inline constexpr std::string_view kCacheFolderUnavailable = "无法读取缓存目录";
inline constexpr std::string_view kDownloadFolderNotCreated = "无法创建下载目录";
inline constexpr std::string_view kDownloadAlreadyRunning = "已有下载任务，请先取消并等待结束";
inline constexpr std::string_view kRouteNotResponding = "下载线路15秒未响应，请重试或选择其他线路";
inline constexpr std::string_view kConnectionBroken = "下载连接中断，请重试或选择其他线路";
// Head and tail enclose the HTTP status: the head, then the number, then the tail, which opens
// with the closing full-width parenthesis.
inline constexpr std::string_view kHttpFailureHead = "下载失败（HTTP ";
inline constexpr std::string_view kHttpFailureTail = "），请重试或选择其他线路";
inline constexpr std::string_view kWebPageNotInstaller = "此地址返回网页而非安装包，请在后台选择打开下载页面";
inline constexpr std::string_view kInstallerTooLarge = "安装包超过1GB限制";
inline constexpr std::string_view kPartialFileNotCreated = "无法创建临时文件，请检查磁盘空间";
inline constexpr std::string_view kDownloadNotSaved = "保存下载失败，请检查磁盘空间";
inline constexpr std::string_view kDownloadIncomplete = "下载文件不完整，请重新下载";
inline constexpr std::string_view kChecksumMismatch = "安装包校验不一致，禁止安装，请更换线路或联系管理员";
inline constexpr std::string_view kInstallerNotSaved = "无法保存安装包";

// The executable check.
inline constexpr std::string_view kInstallerUnreadable = "无法读取安装包";
inline constexpr std::string_view kInstallerTooShort = "下载文件不完整，不是Windows安装包";
inline constexpr std::string_view kNotAnExe = "下载内容不是Windows EXE安装包；网盘分享链接请选择打开下载页面";
inline constexpr std::string_view kInvalidExeFormat = "安装包格式无效";
inline constexpr std::string_view kUnsupportedExe = "安装包格式或CPU架构不受支持";

// Installation.
inline constexpr std::string_view kInstallerReadFailed = "读取安装包失败";
inline constexpr std::string_view kWaitForDownload = "请等待下载完成";
inline constexpr std::string_view kDownloadInstallerFirst = "请先下载安装包";
inline constexpr std::string_view kUpdateChanged = "更新配置已改变，请重新下载";
inline constexpr std::string_view kInstallerChanged = "安装包已发生变化，禁止安装";
inline constexpr std::string_view kInstallerNotStarted = "无法启动安装程序";

// The confirmation before an installer is started.
inline constexpr std::string_view kConfirmInstallTitle = "确认安装更新";
// The head ends with "v" and the tail starts with a space, so the text placed between them follows
// the "v" with no gap.
inline constexpr std::string_view kConfirmInstallHead = "将运行 v";
inline constexpr std::string_view kConfirmInstallTail = " 安装包并关闭客户端。请先保存建模、录像和未完成的工作。";
// The first two of these three lines concern the published checksum, one for a match and one for a
// checksum that is absent. The third says, in its own words, that the flow does not verify the
// publisher's signature.
inline constexpr std::string_view kChecksumVerifiedLine = "文件与发布校验值一致。";
inline constexpr std::string_view kChecksumMissingLine = "此下载未提供发布校验值，无法确认与主线路内容一致。";
inline constexpr std::string_view kUnsignedInstallerLine = "本流程未验证安装包发布者数字签名。只在确认发布来源可信时继续。";

// The progress event, sent to the main window only.
inline constexpr std::string_view kUpdateDownloadEvent = "client-update-download";

}  // namespace calvisk
