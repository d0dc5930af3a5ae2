<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>ApiClient</name>
    <message>
        <source>Invalid JSON response</source>
        <translation>无效的 JSON 响应</translation>
    </message>
    <message>
        <source>Network error: %1</source>
        <translation>网络错误：%1</translation>
    </message>
    <message>
        <source>No data received for %1 seconds</source>
        <translation>%1 秒内未收到任何数据</translation>
    </message>
    <message>
        <source>Request refused: invalid id &quot;%1&quot;</source>
        <translation>请求已拒绝：无效的 ID &quot;%1&quot;</translation>
    </message>
    <message>
        <source>The server's answer is too large: more than %1 bytes.</source>
        <translation>服务器的应答过大：超过 %1 字节。</translation>
    </message>
    <message>
        <source>Refused catalogue address %1: the catalogue is only fetched over HTTPS.</source>
        <translation>已拒绝目录地址 %1：目录只能通过 HTTPS 获取。</translation>
    </message>
    <message>
        <source>Insecure redirect refused: %1</source>
        <translation>已拒绝不安全的重定向：%1</translation>
    </message>
</context>
<context>
    <name>ArchiveInputDecoder</name>
    <message>
        <source>The image cannot be decompressed: its xz data asks for more than %1 MB of memory, more than a write may use.</source>
        <translation>无法解压该镜像：其 xz 数据需要超过 %1 MB 的内存，超出了一次写入可使用的内存。</translation>
    </message>
</context>
<context>
    <name>AsyncCacheWriter</name>
    <message>
        <source>Cache write error: %1</source>
        <translation>缓存写入错误：%1</translation>
    </message>
</context>
<context>
    <name>CustomizationStep</name>
    <message>
        <source>WiFi 名称 (SSID)</source>
        <translation>WiFi 名称 (SSID)</translation>
    </message>
    <message>
        <source>WiFi 密码</source>
        <translation>WiFi 密码</translation>
    </message>
    <message>
        <source>上一步</source>
        <translation>上一步</translation>
    </message>
    <message>
        <source>主机名</source>
        <translation>主机名</translation>
    </message>
    <message>
        <source>保存并继续</source>
        <translation>保存并继续</translation>
    </message>
    <message>
        <source>即将对 &lt;b&gt;%1&lt;/b&gt; 进行烧录，
该操作将 &lt;font color='#D32F2F'&gt;清除数据卡上的全部数据&lt;/font&gt;。</source>
        <translation>即将对 &lt;b&gt;%1&lt;/b&gt; 进行烧录，
该操作将 &lt;font color='#D32F2F'&gt;清除数据卡上的全部数据&lt;/font&gt;。</translation>
    </message>
    <message>
        <source>启用 SSH</source>
        <translation>启用 SSH</translation>
    </message>
    <message>
        <source>国家代码:</source>
        <translation>国家代码:</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>所选存储设备</source>
        <translation>所选存储设备</translation>
    </message>
    <message>
        <source>所选存储设备已被移除或更换，请返回上一步重新选择。</source>
        <translation>所选存储设备已被移除或更换，请返回上一步重新选择。</translation>
    </message>
    <message>
        <source>显示密码</source>
        <translation>显示密码</translation>
    </message>
    <message>
        <source>用户名</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>确认烧录</source>
        <translation>确认烧录</translation>
    </message>
    <message>
        <source>系统配置</source>
        <translation>系统配置</translation>
    </message>
    <message>
        <source>设置主机名</source>
        <translation>设置主机名</translation>
    </message>
    <message>
        <source>设置时区</source>
        <translation>设置时区</translation>
    </message>
    <message>
        <source>设置用户名和密码</source>
        <translation>设置用户名和密码</translation>
    </message>
    <message>
        <source>请确认已选择正确的存储卡，此操作不可撤销。</source>
        <translation>请确认已选择正确的存储卡，此操作不可撤销。</translation>
    </message>
    <message>
        <source>跳过配置</source>
        <translation>跳过配置</translation>
    </message>
    <message>
        <source>配置 WiFi 网络</source>
        <translation>配置 WiFi 网络</translation>
    </message>
    <message>
        <source>隐藏密码</source>
        <translation>隐藏密码</translation>
    </message>
    <message>
        <source>您填写的设置不会写入存储卡。</source>
        <translation>您填写的设置不会写入存储卡。</translation>
    </message>
    <message>
        <source>这些设置不会写入存储卡，机器人启动时使用镜像自带的设置（可跳过）</source>
        <translation>这些设置不会写入存储卡，机器人启动时使用镜像自带的设置（可跳过）</translation>
    </message>
</context>
<context>
    <name>DeviceSelectionStep</name>
    <message>
        <source>← 请选择一个设备查看详情</source>
        <translation>← 请选择一个设备查看详情</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>下一步</translation>
    </message>
    <message>
        <source>其他设备</source>
        <translation>其他设备</translation>
    </message>
    <message>
        <source>机器狗</source>
        <translation>机器狗</translation>
    </message>
    <message>
        <source>机械臂</source>
        <translation>机械臂</translation>
    </message>
    <message>
        <source>请选择您的Tavix机器人型号</source>
        <translation>请选择您的Tavix机器人型号</translation>
    </message>
    <message>
        <source>轮式机器人</source>
        <translation>轮式机器人</translation>
    </message>
    <message>
        <source>选择设备</source>
        <translation>选择设备</translation>
    </message>
    <message>
        <source>📄 &lt;a href='%1'&gt;查看产品文档&lt;/a&gt;</source>
        <translation>📄 &lt;a href='%1'&gt;查看产品文档&lt;/a&gt;</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>重试</translation>
    </message>
</context>
<context>
    <name>DeviceWrapper</name>
    <message>
        <source>The GPT partition table is corrupt: neither the primary nor the backup table passes its checks</source>
        <translation>GPT 分区表已损坏：主分区表和备份分区表均未通过校验</translation>
    </message>
</context>
<context>
    <name>DeviceWrapperFatPartition</name>
    <message>
        <source>Corrupt file system. A directory holds more than %1 entries</source>
        <translation>文件系统已损坏：一个目录包含超过 %1 个条目</translation>
    </message>
    <message>
        <source>Directory full: a directory holds at most %1 entries</source>
        <translation>目录已满：一个目录最多只能包含 %1 个条目</translation>
    </message>
    <message>
        <source>The file %1 on the boot partition is too large: %2 bytes, at most %3 are read</source>
        <translation>启动分区上的文件 %1 过大：%2 字节，最多只读取 %3 字节</translation>
    </message>
</context>
<context>
    <name>DoneStep</name>
    <message>
        <source>ESP32 固件已成功烧录。
请重启您的机器人以应用新固件。</source>
        <translation>ESP32 固件已成功烧录。
请重启您的机器人以应用新固件。</translation>
    </message>
    <message>
        <source>固件: </source>
        <translation>固件:</translation>
    </message>
    <message>
        <source>操作完成！</source>
        <translation>操作完成！</translation>
    </message>
    <message>
        <source>目标: </source>
        <translation>目标:</translation>
    </message>
    <message>
        <source>系统镜像已成功烧录到存储设备。
您现在可以安全地移除 SD 卡并插入设备中。</source>
        <translation>系统镜像已成功烧录到存储设备。
您现在可以安全地移除 SD 卡并插入设备中。</translation>
    </message>
    <message>
        <source>设备: </source>
        <translation>设备:</translation>
    </message>
    <message>
        <source>返回首页</source>
        <translation>返回首页</translation>
    </message>
    <message>
        <source>镜像: </source>
        <translation>镜像:</translation>
    </message>
</context>
<context>
    <name>DownloadExtractThread</name>
    <message>
        <source>A %1 archive cannot be written while downloading: its format can only be read from a complete file, not from a stream.</source>
        <translation>%1 压缩包无法在下载的同时写入：这种格式只能从完整的文件读取，不能以数据流方式读取。</translation>
    </message>
    <message>
        <source>Error changing to directory '%1'</source>
        <translation>无法进入目录 '%1'</translation>
    </message>
    <message>
        <source>Error extracting archive: %1</source>
        <translation>解压归档出错：%1</translation>
    </message>
    <message>
        <source>Error mounting FAT32 partition</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>挂载 FAT32 分区出错</translation>
    </message>
    <message>
        <source>Failed to acquire write buffer slot</source>
        <translation>无法获取写入缓冲区</translation>
    </message>
    <message>
        <source>Operating system did not mount FAT32 partition</source>
        <translation>操作系统未挂载 FAT32 分区</translation>
    </message>
    <message>
        <source>The archive's first entry, &quot;%1&quot; (%2 bytes), is not the image of %3 bytes.&lt;br&gt;The image must be the first entry of the archive.</source>
        <translation>压缩包的第一个条目“%1”（%2 字节）不是大小为 %3 字节的镜像。&lt;br&gt;镜像必须是压缩包中的第一个条目。</translation>
    </message>
    <message>
        <source>The archive's first entry, &quot;%1&quot; (%2 bytes), is not the image.&lt;br&gt;The image must be the first entry of the archive.</source>
        <translation>压缩包的第一个条目“%1”（%2 字节）不是镜像。&lt;br&gt;镜像必须是压缩包中的第一个条目。</translation>
    </message>
    <message>
        <source>The download has stalled.

No data received for 30 seconds. This could be caused by:
• Network connection lost or unstable
• Remote server became unresponsive
• Firewall or proxy blocking the connection

Please check your network connection and try again.</source>
        <translation>下载已停滞。

30 秒内未收到任何数据。可能的原因：
• 网络连接中断或不稳定
• 远程服务器无响应
• 防火墙或代理阻止了连接

请检查网络连接后重试。</translation>
    </message>
    <message>
        <source>The write operation has stalled.

No data has been written for 30 seconds. This could be caused by:
• Storage device disconnected or unresponsive
• Device has failed or is faulty
• System resource exhaustion

Please check the storage device and try again.</source>
        <translation>写入已停滞。

30 秒内没有写入任何数据。可能的原因：
• 存储设备已断开或无响应
• 设备已损坏或有故障
• 系统资源耗尽

请检查存储设备后重试。</translation>
    </message>
</context>
<context>
    <name>DownloadThread</name>
    <message>
        <source>Access denied error while writing file to disk.</source>
        <translation>向磁盘写入文件时访问被拒绝。</translation>
    </message>
    <message>
        <source>Cached file is corrupt. SHA256 hash does not match expected value.&lt;br&gt;The cache file will be removed and the download will restart.</source>
        <translation>缓存文件已损坏，SHA256 校验值与预期不符。&lt;br&gt;缓存文件将被删除，并重新开始下载。</translation>
    </message>
    <message>
        <source>Cannot open storage device '%1'.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>无法打开存储设备 '%1'。</translation>
    </message>
    <message>
        <source>Cannot open storage device '%1'. Please run with elevated privileges (sudo).</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>无法打开存储设备 '%1'。请以管理员权限（sudo）运行。</translation>
    </message>
    <message>
        <source>Cleaning disk (legacy method)...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>正在清理磁盘（兼容方式）...</translation>
    </message>
    <message>
        <source>Cleaning disk...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>正在清理磁盘...</translation>
    </message>
    <message>
        <source>Cleaning up boot partition...</source>
        <translation>正在清理启动分区...</translation>
    </message>
    <message>
        <source>Controlled Folder Access seems to be enabled. Please add olvn-obrel.exe to the list of allowed apps and try again.</source>
        <translation>“受控文件夹访问”似乎已启用。请将 olvn-obrel.exe 加入允许的应用列表后重试。</translation>
    </message>
    <message>
        <source>Creating boot.img...</source>
        <translation>正在创建 boot.img...</translation>
    </message>
    <message>
        <source>Creating signed boot image...</source>
        <translation>正在创建签名启动镜像...</translation>
    </message>
    <message>
        <source>Customising OS...</source>
        <translation>正在定制系统...</translation>
    </message>
    <message>
        <source>Disk is full. Please use a larger storage device.</source>
        <translation>磁盘已满，请使用容量更大的存储设备。</translation>
    </message>
    <message>
        <source>Download appears to be corrupt. SHA256 hash does not match.&lt;br&gt;Expected: %1&lt;br&gt;Actual: %2&lt;br&gt;Please check your network connection and try again.</source>
        <translation>下载的数据似乎已损坏，SHA256 校验值不符。&lt;br&gt;预期：%1&lt;br&gt;实际：%2&lt;br&gt;请检查网络连接后重试。</translation>
    </message>
    <message>
        <source>Error closing storage device.

The device may have been disconnected.</source>
        <translation>关闭存储设备出错。

设备可能已断开连接。</translation>
    </message>
    <message>
        <source>Error downloading: %1</source>
        <translation>下载出错：%1</translation>
    </message>
    <message>
        <source>Error flushing data to storage device.

The device may have been disconnected or is not responding.</source>
        <translation>向存储设备刷新数据出错。

设备可能已断开连接或无响应。</translation>
    </message>
    <message>
        <source>Error getting storage device size.

The device may not be properly recognized.</source>
        <translation>获取存储设备容量出错。

设备可能未被正确识别。</translation>
    </message>
    <message>
        <source>Error opening disk device '%1'</source>
        <translation>打开磁盘设备 '%1' 出错</translation>
    </message>
    <message>
        <source>Error opening disk device '%1': the device is in use. A file system on it may have been mounted again, or another application holds it open.

Please close any applications using the disk and try again.</source>
        <translation>打开磁盘设备“%1”时出错：设备正被占用。其上的文件系统可能已被重新挂载，或有其他应用程序正在使用它。

请关闭所有正在使用该磁盘的应用程序后重试。</translation>
    </message>
    <message>
        <source>Error reading from storage device during %1.

The device may have been disconnected or is malfunctioning.</source>
        <translation>在%1时读取存储设备出错。

设备可能已断开连接或出现故障。</translation>
    </message>
    <message>
        <source>Error reading from storage.&lt;br&gt;SD card may be broken.</source>
        <translation>读取存储设备出错。&lt;br&gt;SD 卡可能已损坏。</translation>
    </message>
    <message>
        <source>Error seeking on storage device during %1.

The device may be malfunctioning or disconnected.</source>
        <translation>在%1时定位存储设备出错。

设备可能出现故障或已断开连接。</translation>
    </message>
    <message>
        <source>Error syncing data to storage device.

The device may have been disconnected or is not responding. Data may not have been fully written.</source>
        <translation>向存储设备同步数据出错。

设备可能已断开连接或无响应，数据可能未完整写入。</translation>
    </message>
    <message>
        <source>Error writing to storage device during %1.

This could be caused by:
• Device disconnected or became unresponsive
• Device is full or write-protected
• Hardware failure or bad sectors

Please check the device and try again.</source>
        <translation>在%1时写入存储设备出错。

可能的原因：
• 设备已断开或无响应
• 设备已满或处于写保护状态
• 硬件故障或存在坏扇区

请检查设备后重试。</translation>
    </message>
    <message>
        <source>Error writing to storage device.

Some writes failed to complete. This could be caused by:
• Storage device disconnected during write
• Device is full or write-protected
• Hardware failure

Please check the device and try again.</source>
        <translation>写入存储设备出错。

部分写入未能完成。可能的原因：
• 写入期间存储设备断开
• 设备已满或处于写保护状态
• 硬件故障

请检查设备后重试。</translation>
    </message>
    <message>
        <source>Error writing to storage device. Please check if the device is writable, has sufficient space, and is not write-protected.</source>
        <translation>写入存储设备出错。请检查设备是否可写、空间是否充足以及是否处于写保护状态。</translation>
    </message>
    <message>
        <source>Error: Multiple partitions found on disk. Please ensure the disk is completely clean.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>错误：磁盘上有多个分区。请确保磁盘已完全清空。</translation>
    </message>
    <message>
        <source>Extracting boot partition files...</source>
        <translation>正在提取启动分区文件...</translation>
    </message>
    <message>
        <source>Failed to allocate buffer for MBR zeroing.

The system may be low on memory.</source>
        <translation>无法为清零 MBR 分配缓冲区。

系统内存可能不足。</translation>
    </message>
    <message>
        <source>Failed to create boot.img</source>
        <translation>创建 boot.img 失败</translation>
    </message>
    <message>
        <source>Failed to create secure boot files</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>创建安全启动文件失败</translation>
    </message>
    <message>
        <source>Failed to create temporary directory</source>
        <translation>创建临时目录失败</translation>
    </message>
    <message>
        <source>Failed to extract boot partition files</source>
        <translation>提取启动分区文件失败</translation>
    </message>
    <message>
        <source>Failed to generate boot.sig</source>
        <translation>生成 boot.sig 失败</translation>
    </message>
    <message>
        <source>Failed to lock storage device.

The device may be in use by another application. Please close any applications using this device and try again.</source>
        <translation>锁定存储设备失败。

设备可能正被其他应用程序使用。请关闭正在使用该设备的应用程序后重试。</translation>
    </message>
    <message>
        <source>Failed to open storage device.

The device may be in use by another application, or you may not have permission to access it.</source>
        <translation>打开存储设备失败。

设备可能正被其他应用程序使用，或您没有访问它的权限。</translation>
    </message>
    <message>
        <source>Failed to read boot.img</source>
        <translation>读取 boot.img 失败</translation>
    </message>
    <message>
        <source>Failed to read boot.sig</source>
        <translation>读取 boot.sig 失败</translation>
    </message>
    <message>
        <source>Failed to unmount disk '%1'.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>卸载磁盘 '%1' 失败。</translation>
    </message>
    <message>
        <source>Failed to unmount disk '%1'. Please close any applications using the disk and try again.</source>
        <translation>卸载磁盘 '%1' 失败。请关闭正在使用该磁盘的应用程序后重试。</translation>
    </message>
    <message>
        <source>Failed to unmount disk '%1': the system did not grant access to it. Please accept the system's authorisation prompt, or check that your user may unmount this disk, and try again.</source>
        <translation>无法卸载磁盘“%1”：系统未授予访问权限。请在系统的授权提示中确认，或检查当前用户是否有权卸载此磁盘，然后重试。</translation>
    </message>
    <message>
        <source>Failed to write secure boot files: %1</source>
        <translation>写入安全启动文件失败：%1</translation>
    </message>
    <message>
        <source>I/O device error. The storage device may have been disconnected or is malfunctioning.</source>
        <translation>I/O 设备错误。存储设备可能已断开连接或出现故障。</translation>
    </message>
    <message>
        <source>Invalid disk parameter. The storage device may not be properly recognized. Please try reconnecting the device.</source>
        <translation>磁盘参数无效。存储设备可能未被正确识别，请尝试重新连接设备。</translation>
    </message>
    <message>
        <source>Local file is corrupt or has incorrect SHA256 hash.&lt;br&gt;Expected: %1&lt;br&gt;Actual: %2</source>
        <translation>本地文件已损坏或 SHA256 校验值不正确。&lt;br&gt;预期：%1&lt;br&gt;实际：%2</translation>
    </message>
    <message>
        <source>Media error detected. The storage device may be damaged or counterfeit. Please try a different device.</source>
        <translation>检测到介质错误。存储设备可能已损坏或为假冒产品，请换用其他设备。</translation>
    </message>
    <message>
        <source>No RSA key configured for secure boot. Please select a key in App Options.</source>
        <translation>未配置安全启动所需的 RSA 密钥。请在应用选项中选择密钥。</translation>
    </message>
    <message>
        <source>No boot files found to package</source>
        <translation>未找到可打包的启动文件</translation>
    </message>
    <message>
        <source>Opening drive...</source>
        <translation>正在打开驱动器...</translation>
    </message>
    <message>
        <source>Please verify if 'Tavix Obrel' is allowed access to 'removable volumes' in privacy settings (under 'files and folders' or alternatively give it 'full disk access').</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>请在隐私设置中确认已允许 'Tavix Obrel' 访问“可移除的宗卷”（位于“文件和文件夹”下），或授予它“完全磁盘访问权限”。</translation>
    </message>
    <message>
        <source>Please verify that 'Tavix Obrel' is allowed to access the device: accept the system's authorisation prompt, or check the permissions of the device node.</source>
        <translation>请确认 'Tavix Obrel' 有权访问该设备：接受系统的授权提示，或检查设备节点的权限。</translation>
    </message>
    <message>
        <source>RSA key file not found: %1</source>
        <translation>未找到 RSA 密钥文件：%1</translation>
    </message>
    <message>
        <source>Signing boot image...</source>
        <translation>正在签名启动镜像...</translation>
    </message>
    <message>
        <source>Starting download...</source>
        <translation>正在开始下载...</translation>
    </message>
    <message>
        <source>Storage device responding slowly. Restarting in compatibility mode...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>存储设备响应缓慢，正在以兼容模式重新开始...</translation>
    </message>
    <message>
        <source>Storage device timed out during %1.

The device is not responding. This may indicate:
• Device was disconnected
• Device has failed
• Driver or system issue

Please disconnect and reconnect the device, then try again.</source>
        <translation>存储设备在%1时超时。

设备无响应。这可能表示：
• 设备已断开连接
• 设备已损坏
• 驱动程序或系统问题

请断开并重新连接设备，然后重试。</translation>
    </message>
    <message>
        <source>Syncing deletions to disk...</source>
        <translation>正在将删除操作同步到磁盘...</translation>
    </message>
    <message>
        <source>The disk is write-protected. Please check if the disk has a physical write-protect switch or is read-only.</source>
        <translation>磁盘处于写保护状态。请检查磁盘是否有物理写保护开关或是否为只读。</translation>
    </message>
    <message>
        <source>The disk may be write-protected or in use by another application. Please ensure the disk is not mounted and try again.</source>
        <translation>磁盘可能处于写保护状态或正被其他应用程序使用。请确保磁盘未挂载后重试。</translation>
    </message>
    <message>
        <source>The image does not fit on the storage device '%1': the image needs %2 bytes (%3), the device holds %4 bytes (%5).

Nothing has been written to it. Please use a larger storage device.</source>
        <translation>镜像无法写入存储设备“%1”：镜像需要 %2 字节（%3），而该设备只有 %4 字节（%5）。

设备上未写入任何数据。请使用容量更大的存储设备。</translation>
    </message>
    <message>
        <source>The server did not continue the interrupted download where it broke off. The download was stopped so that the image is not corrupted.</source>
        <translation>服务器未从中断处继续下载。为避免镜像损坏，下载已停止。</translation>
    </message>
    <message>
        <source>The server redirected the secure (https) download to an insecure (http) address. The redirect was refused.</source>
        <translation>服务器将安全（https）下载重定向到不安全的（http）地址，该重定向已被拒绝。</translation>
    </message>
    <message>
        <source>The storage device '%1' is no longer the disk that was chosen: it was removed or replaced by another one. Nothing has been written to it.

Please choose the storage device again.</source>
        <translation>存储设备 '%1' 已不是所选的磁盘：它已被移除或被另一个设备替换。没有向其写入任何数据。

请重新选择存储设备。</translation>
    </message>
    <message>
        <source>The storage device is not responding. This may indicate:
• The device was disconnected
• The device has failed
• A driver or system issue

Please disconnect and reconnect the device, then try again.</source>
        <translation>存储设备无响应。这可能表示：
• 设备已断开连接
• 设备已损坏
• 驱动程序或系统问题

请断开并重新连接设备，然后重试。</translation>
    </message>
    <message>
        <source>Timeout writing to end of storage device.

This may indicate a counterfeit SD card with fake capacity.

Please try a different storage device.</source>
        <translation>写入存储设备末尾时超时。

这可能表示 SD 卡为虚标容量的假冒产品。

请换用其他存储设备。</translation>
    </message>
    <message>
        <source>Unknown storage error during %1.

Please try again or use a different storage device.</source>
        <translation>在%1时发生未知存储错误。

请重试或换用其他存储设备。</translation>
    </message>
    <message>
        <source>Unmounting drive...</source>
        <translation>正在卸载驱动器...</translation>
    </message>
    <message>
        <source>Unmounting volumes...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>正在卸载卷...</translation>
    </message>
    <message>
        <source>Verifying write failed. Contents of SD card is different from what was written to it.</source>
        <translation>写入验证失败。SD 卡上的内容与写入的内容不一致。</translation>
    </message>
    <message>
        <source>Waiting for drive to become available... (%1s)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>正在等待驱动器可用...（%1 秒）</translation>
    </message>
    <message>
        <source>Write error while trying to zero out last part of card.

This could indicate the card is advertising wrong capacity (possible counterfeit).

Please try a different storage device.</source>
        <translation>清零存储卡末尾时写入出错。

这可能表示存储卡标称的容量有误（可能为假冒产品）。

请换用其他存储设备。</translation>
    </message>
    <message>
        <source>Writing customization files...</source>
        <translation>正在写入定制文件...</translation>
    </message>
    <message>
        <source>Writing image...</source>
        <translation>正在写入镜像...</translation>
    </message>
    <message>
        <source>Writing signed boot files...</source>
        <translation>正在写入签名启动文件...</translation>
    </message>
    <message>
        <source>Zero'ing out end of drive...</source>
        <translation>正在清零驱动器末尾...</translation>
    </message>
    <message>
        <source>Zero'ing out first and last MB of drive...</source>
        <translation>正在清零驱动器首尾各 1 MB...</translation>
    </message>
    <message>
        <source>final flush</source>
        <translation>最终刷新</translation>
    </message>
    <message>
        <source>final sync</source>
        <translation>最终同步</translation>
    </message>
    <message>
        <source>flush</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>getting device size</source>
        <translation>获取设备容量</translation>
    </message>
    <message>
        <source>preparing storage device</source>
        <translation>准备存储设备</translation>
    </message>
    <message>
        <source>storage operation</source>
        <translation>存储操作</translation>
    </message>
    <message>
        <source>sync</source>
        <translation>同步</translation>
    </message>
    <message>
        <source>writing partition table</source>
        <translation>写入分区表</translation>
    </message>
    <message>
        <source>Refused image source %1: images are only downloaded over HTTPS.</source>
        <translation>已拒绝镜像来源 %1：镜像只能通过 HTTPS 下载。</translation>
    </message>
    <message>
        <source>The image changed on the server during the download. The write was stopped; please try again.</source>
        <translation>下载期间服务器上的镜像发生了变化。写入已停止，请重试。</translation>
    </message>
    <message>
        <source>The server sent more data than the catalogue announced for this image (%1 bytes). The write was stopped.</source>
        <translation>服务器发送的数据多于目录为此镜像公布的大小（%1 字节）。写入已停止。</translation>
    </message>
    <message>
        <source>The server announced %1 bytes for this image, but the catalogue announced %2 bytes. The write was stopped.</source>
        <translation>服务器公布此镜像为 %1 字节，但目录公布的是 %2 字节。写入已停止。</translation>
    </message>
    <message>
        <source>The server did not answer with the image.</source>
        <translation>服务器的应答不是镜像。</translation>
    </message>
    <message>
        <source>The server sent only %1 of the %2 bytes the catalogue announced for this image. The image is incomplete.</source>
        <translation>服务器只发送了目录为此镜像公布的 %2 字节中的 %1 字节。镜像不完整。</translation>
    </message>
    <message>
        <source>The download is too slow to finish: it brought less than %1 KB/s over the last %2 seconds.

Please check your network connection and try again.</source>
        <translation>下载太慢，无法完成：最近 %2 秒内的速度低于 %1 KB/s。

请检查网络连接后重试。</translation>
    </message>
    <message>
        <source>The image is larger than the catalogue announced: more than %1 bytes once decompressed. The write was stopped.</source>
        <translation>镜像大于目录公布的大小：解压后超过 %1 字节。写入已停止。</translation>
    </message>
    <message>
        <source>The image does not fit on the storage device: it is larger than the device's %1 bytes. The write was stopped.</source>
        <translation>镜像无法放入存储设备：它大于设备的 %1 字节。写入已停止。</translation>
    </message>
</context>
<context>
    <name>Esp32FlashStep</name>
    <message>
        <source>ESP32 固件升级</source>
        <translation>ESP32 固件升级</translation>
    </message>
    <message>
        <source>OTA 无线</source>
        <translation>OTA 无线</translation>
    </message>
    <message>
        <source>USB 串口</source>
        <translation>USB 串口</translation>
    </message>
    <message>
        <source>上一步</source>
        <translation>上一步</translation>
    </message>
    <message>
        <source>升级 %1 的 ESP32 运动控制固件</source>
        <translation>升级 %1 的 ESP32 运动控制固件</translation>
    </message>
    <message>
        <source>开始升级</source>
        <translation>开始升级</translation>
    </message>
    <message>
        <source>最新</source>
        <translation>最新</translation>
    </message>
    <message>
        <source>设备 IP:</source>
        <translation>设备 IP:</translation>
    </message>
</context>
<context>
    <name>Esp32Flasher</name>
    <message>
        <source>Another flash operation is in progress</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>另一个烧录操作正在进行</translation>
    </message>
    <message>
        <source>ESP32 flash: implementation pending (Task 7)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>ESP32 烧录：尚未实现（任务 7）</translation>
    </message>
    <message>
        <source>Flash cancelled</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>烧录已取消</translation>
    </message>
    <message>
        <source>Preparing to flash ESP32...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>正在准备烧录 ESP32...</translation>
    </message>
</context>
<context>
    <name>Esp32OtaUploader</name>
    <message>
        <source>Another OTA operation is in progress</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>另一个 OTA 操作正在进行</translation>
    </message>
    <message>
        <source>OTA cancelled</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA 已取消</translation>
    </message>
    <message>
        <source>OTA failed: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA 失败：%1</translation>
    </message>
    <message>
        <source>OTA update successful</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA 更新成功</translation>
    </message>
    <message>
        <source>OTA upload: implementation pending (Task 7)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA 上传：尚未实现（任务 7）</translation>
    </message>
    <message>
        <source>Preparing OTA update...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>正在准备 OTA 更新...</translation>
    </message>
</context>
<context>
    <name>ImageSelectionStep</name>
    <message>
        <source>上一步</source>
        <translation>上一步</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>下一步</translation>
    </message>
    <message>
        <source>下载: </source>
        <translation>下载:</translation>
    </message>
    <message>
        <source>最新</source>
        <translation>最新</translation>
    </message>
    <message>
        <source>解压后: </source>
        <translation>解压后:</translation>
    </message>
    <message>
        <source>选择要烧录到 %1 的系统镜像</source>
        <translation>选择要烧录到 %1 的系统镜像</translation>
    </message>
    <message>
        <source>选择镜像</source>
        <translation>选择镜像</translation>
    </message>
</context>
<context>
    <name>LocalFileExtractThread</name>
    <message>
        <source>Error opening image file</source>
        <translation>打开镜像文件出错</translation>
    </message>
    <message>
        <source>Error reading from image file</source>
        <translation>读取镜像文件出错</translation>
    </message>
    <message>
        <source>Error writing to device</source>
        <translation>写入设备出错</translation>
    </message>
    <message>
        <source>Failed to read complete image file</source>
        <translation>未能读取完整的镜像文件</translation>
    </message>
    <message>
        <source>Opening image file...</source>
        <translation>正在打开镜像文件...</translation>
    </message>
    <message>
        <source>Starting extraction...</source>
        <translation>正在开始解压...</translation>
    </message>
</context>
<context>
    <name>MacFile</name>
    <message>
        <source>Olvane Obrel needs to access the disk to write the image.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Olvane Obrel 需要访问磁盘以写入镜像。</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Disk cleaning operation timed out. The disk may be in use by another application.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>磁盘清理操作超时。磁盘可能正被其他应用程序使用。</translation>
    </message>
    <message>
        <source>Failed to clean disk after %1 attempts. %2</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>尝试 %1 次后仍未能清理磁盘。%2</translation>
    </message>
    <message>
        <source>Failed to clean disk. Error: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>清理磁盘失败。错误：%1</translation>
    </message>
    <message>
        <source>Failed to clear partition table. Error code: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>清除分区表失败。错误代码：%1</translation>
    </message>
    <message>
        <source>Failed to open disk for cleaning. Error code: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>无法打开磁盘进行清理。错误代码：%1</translation>
    </message>
    <message>
        <source>Failed to start disk cleanup utility. Please ensure you have administrator privileges.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>无法启动磁盘清理工具。请确保您拥有管理员权限。</translation>
    </message>
    <message>
        <source>Internal SD card reader</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>内置 SD 读卡器</translation>
    </message>
    <message>
        <source>Invalid Windows physical drive path: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>无效的 Windows 物理驱动器路径：%1</translation>
    </message>
    <message>
        <source>Loopback device (%1)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>回环设备（%1）</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>未知错误</translation>
    </message>
</context>
<context>
    <name>SecureBoot</name>
    <message>
        <source>The boot partition's files are larger than %1 MiB together, too large for a signed boot image</source>
        <translation>启动分区的文件合计超过 %1 MiB，无法放入签名启动映像</translation>
    </message>
</context>
<context>
    <name>StorageSelectionStep</name>
    <message>
        <source>上一步</source>
        <translation>上一步</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>下一步</translation>
    </message>
    <message>
        <source>写入此设备将导致系统无法启动！确定要继续吗？</source>
        <translation>写入此设备将导致系统无法启动！确定要继续吗？</translation>
    </message>
    <message>
        <source>勾选后将隐藏包含操作系统的磁盘，避免误操作</source>
        <translation>勾选后将隐藏包含操作系统的磁盘，避免误操作</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>只读</source>
        <translation>只读</translation>
    </message>
    <message>
        <source>将烧录:</source>
        <translation>将烧录:</translation>
    </message>
    <message>
        <source>您选择的设备可能包含操作系统文件：</source>
        <translation>您选择的设备可能包含操作系统文件：</translation>
    </message>
    <message>
        <source>我确定，继续选择</source>
        <translation>我确定，继续选择</translation>
    </message>
    <message>
        <source>所选存储设备已被移除或更换，请重新选择。</source>
        <translation>所选存储设备已被移除或更换，请重新选择。</translation>
    </message>
    <message>
        <source>未检测到可用的存储设备
请插入 SD 卡或 USB 存储设备</source>
        <translation>未检测到可用的存储设备
请插入 SD 卡或 USB 存储设备</translation>
    </message>
    <message>
        <source>注意：目标设备上的所有数据将被清除！</source>
        <translation>注意：目标设备上的所有数据将被清除！</translation>
    </message>
    <message>
        <source>系统盘</source>
        <translation>系统盘</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>设备列表刚刚发生变化，请再次选择。</source>
        <translation>设备列表刚刚发生变化，请再次选择。</translation>
    </message>
    <message>
        <source>设备扫描出错：</source>
        <translation>设备扫描出错：</translation>
    </message>
    <message>
        <source>选择存储设备</source>
        <translation>选择存储设备</translation>
    </message>
    <message>
        <source>选择要写入镜像的 SD 卡或存储设备</source>
        <translation>选择要写入镜像的 SD 卡或存储设备</translation>
    </message>
    <message>
        <source>隐藏系统驱动盘</source>
        <translation>隐藏系统驱动盘</translation>
    </message>
</context>
<context>
    <name>TaskSelectionStep</name>
    <message>
        <source>上一步</source>
        <translation>上一步</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>下一步</translation>
    </message>
    <message>
        <source>头部（系统镜像）</source>
        <translation>头部（系统镜像）</translation>
    </message>
    <message>
        <source>敬请期待</source>
        <translation>敬请期待</translation>
    </message>
    <message>
        <source>烧录Olvane操作系统镜像到 SD 卡或 eMMC</source>
        <translation>烧录Olvane操作系统镜像到 SD 卡或 eMMC</translation>
    </message>
    <message>
        <source>请选择要更新 %1 的哪个部分</source>
        <translation>请选择要更新 %1 的哪个部分</translation>
    </message>
    <message>
        <source>身体（ESP32 固件）</source>
        <translation>身体（ESP32 固件）</translation>
    </message>
    <message>
        <source>选择更新部位</source>
        <translation>选择更新部位</translation>
    </message>
    <message>
        <source>通过 USB 或 OTA 升级 ESP32 运动控制固件</source>
        <translation>通过 USB 或 OTA 升级 ESP32 运动控制固件</translation>
    </message>
</context>
<context>
    <name>TavixDialogButtons</name>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>确定</translation>
    </message>
</context>
<context>
    <name>TavixImageWriter</name>
    <message>
        <source>A previous write is still finishing. Please try again in a moment.</source>
        <translation>上一次写入仍在收尾，请稍后再试。</translation>
    </message>
    <message>
        <source>Downloading and writing image...</source>
        <translation>正在下载并写入镜像...</translation>
    </message>
    <message>
        <source>Finalizing...</source>
        <translation>正在完成...</translation>
    </message>
    <message>
        <source>No destination device selected</source>
        <translation>未选择目标设备</translation>
    </message>
    <message>
        <source>No image source selected</source>
        <translation>未选择镜像来源</translation>
    </message>
    <message>
        <source>Operation cancelled</source>
        <translation>操作已取消</translation>
    </message>
    <message>
        <source>Preparing to write...</source>
        <translation>正在准备写入...</translation>
    </message>
    <message>
        <source>Reading from cache...</source>
        <translation>正在从缓存读取...</translation>
    </message>
    <message>
        <source>The storage device '%1' is no longer available: it was removed or replaced by another one.

Please choose the storage device again.</source>
        <translation>存储设备 '%1' 已不可用：它已被移除或被另一个设备替换。

请重新选择存储设备。</translation>
    </message>
    <message>
        <source>The write stopped unexpectedly.</source>
        <translation>写入意外中止。</translation>
    </message>
    <message>
        <source>Verifying written data...</source>
        <translation>正在验证写入的数据...</translation>
    </message>
    <message>
        <source>Write successful</source>
        <translation>写入成功</translation>
    </message>
    <message>
        <source>Writing from cache...</source>
        <translation>正在从缓存写入...</translation>
    </message>
    <message>
        <source>Writing image to device...</source>
        <translation>正在将镜像写入设备...</translation>
    </message>
</context>
<context>
    <name>UpdateDownloader</name>
    <message>
        <source>Cannot open file for writing: %1</source>
        <translation>无法打开文件进行写入：%1</translation>
    </message>
    <message>
        <source>Download cancelled</source>
        <translation>下载已取消</translation>
    </message>
    <message>
        <source>Download cancelled by user</source>
        <translation>用户取消了下载</translation>
    </message>
    <message>
        <source>Download complete</source>
        <translation>下载完成</translation>
    </message>
    <message>
        <source>Download failed: %1</source>
        <translation>下载失败：%1</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>正在下载...</translation>
    </message>
    <message>
        <source>Downloading... %1 MB</source>
        <translation>正在下载... %1 MB</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>正在下载... %1%</translation>
    </message>
    <message>
        <source>Failed to start installer</source>
        <translation>启动安装程序失败</translation>
    </message>
    <message>
        <source>Failed to start installer: %1</source>
        <translation>启动安装程序失败：%1</translation>
    </message>
    <message>
        <source>Insecure redirect refused: %1</source>
        <translation>已拒绝不安全的重定向：%1</translation>
    </message>
    <message>
        <source>Installer started. Please close this app to continue.</source>
        <translation>安装程序已启动，请关闭本应用以继续。</translation>
    </message>
    <message>
        <source>Invalid URL: %1</source>
        <translation>无效的 URL：%1</translation>
    </message>
    <message>
        <source>No data received for %1 seconds</source>
        <translation>%1 秒内未收到任何数据</translation>
    </message>
    <message>
        <source>No downloaded file to install</source>
        <translation>没有已下载的文件可安装</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>就绪</translation>
    </message>
    <message>
        <source>Refused download address %1: installers are only downloaded over HTTPS.</source>
        <translation>已拒绝下载地址 %1：安装程序只能通过 HTTPS 下载。</translation>
    </message>
    <message>
        <source>Server replied with HTTP status %1</source>
        <translation>服务器返回 HTTP 状态码 %1</translation>
    </message>
    <message>
        <source>Starting installer...</source>
        <translation>正在启动安装程序...</translation>
    </message>
    <message>
        <source>The installer is too large: more than %1 bytes.</source>
        <translation>安装程序过大：超过 %1 字节。</translation>
    </message>
</context>
<context>
    <name>WriteProgressWatchdog</name>
    <message>
        <source>Storage device not responding. Restarting in compatibility mode...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>存储设备无响应，正在以兼容模式重新开始...</translation>
    </message>
    <message>
        <source>Switched to compatibility mode - write continuing...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>已切换到兼容模式，写入继续进行...</translation>
    </message>
    <message>
        <source>Write stalled - no progress for %1 seconds.

Please check your storage device and try again.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>写入停滞：%1 秒内没有进展。

请检查存储设备后重试。</translation>
    </message>
</context>
<context>
    <name>WritingStep</name>
    <message>
        <source>%1 -&gt; %2</source>
        <translation>%1 → %2</translation>
    </message>
    <message>
        <source>上一步</source>
        <translation>上一步</translation>
    </message>
    <message>
        <source>下载进度</source>
        <translation>下载进度</translation>
    </message>
    <message>
        <source>写入进度</source>
        <translation>写入进度</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>正在准备下载链接...</source>
        <translation>正在准备下载链接...</translation>
    </message>
    <message>
        <source>获取下载链接失败：</source>
        <translation>获取下载链接失败：</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>验证进度</source>
        <translation>验证进度</translation>
    </message>
    <message>
        <source>正在从缓存读取...</source>
        <translation>正在从缓存读取...</translation>
    </message>
    <message>
        <source>读取缓存</source>
        <translation>读取缓存</translation>
    </message>
    <message>
        <source>返回首页</source>
        <translation>返回首页</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Tavix Obrel 有新版本可用！</source>
        <translation>Tavix Obrel 有新版本可用！</translation>
    </message>
    <message>
        <source>不再提示此版本</source>
        <translation>不再提示此版本</translation>
    </message>
    <message>
        <source>发现新版本</source>
        <translation>发现新版本</translation>
    </message>
    <message>
        <source>取消下载</source>
        <translation>取消下载</translation>
    </message>
    <message>
        <source>当前版本必须更新</source>
        <translation>当前版本必须更新</translation>
    </message>
    <message>
        <source>当前版本：</source>
        <translation>当前版本：</translation>
    </message>
    <message>
        <source>暂无更新说明</source>
        <translation>暂无更新说明</translation>
    </message>
    <message>
        <source>稍后提醒</source>
        <translation>稍后提醒</translation>
    </message>
    <message>
        <source>立即下载</source>
        <translation>立即下载</translation>
    </message>
    <message>
        <source>立即安装</source>
        <translation>立即安装</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>错误</translation>
    </message>
</context>
</TS>
