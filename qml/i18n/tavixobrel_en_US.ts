<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ApiClient</name>
    <message>
        <source>Invalid JSON response</source>
        <translation>Invalid JSON response</translation>
    </message>
    <message>
        <source>Network error: %1</source>
        <translation>Network error: %1</translation>
    </message>
    <message>
        <source>No data received for %1 seconds</source>
        <translation>No data received for %1 seconds</translation>
    </message>
    <message>
        <source>Request refused: invalid id &quot;%1&quot;</source>
        <translation>Request refused: invalid id &quot;%1&quot;</translation>
    </message>
    <message>
        <source>The server's answer is too large: more than %1 bytes.</source>
        <translation>The server's answer is too large: more than %1 bytes.</translation>
    </message>
    <message>
        <source>Refused catalogue address %1: the catalogue is only fetched over HTTPS.</source>
        <translation>Refused catalogue address %1: the catalogue is only fetched over HTTPS.</translation>
    </message>
    <message>
        <source>Insecure redirect refused: %1</source>
        <translation>Insecure redirect refused: %1</translation>
    </message>
</context>
<context>
    <name>ArchiveInputDecoder</name>
    <message>
        <source>The image cannot be decompressed: its xz data asks for more than %1 MB of memory, more than a write may use.</source>
        <translation>The image cannot be decompressed: its xz data asks for more than %1 MB of memory, more than a write may use.</translation>
    </message>
</context>
<context>
    <name>AsyncCacheWriter</name>
    <message>
        <source>Cache write error: %1</source>
        <translation>Cache write error: %1</translation>
    </message>
</context>
<context>
    <name>CustomizationStep</name>
    <message>
        <source>WiFi 名称 (SSID)</source>
        <translation>WiFi Name (SSID)</translation>
    </message>
    <message>
        <source>WiFi 密码</source>
        <translation>WiFi Password</translation>
    </message>
    <message>
        <source>上一步</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>主机名</source>
        <translation>Hostname</translation>
    </message>
    <message>
        <source>保存并继续</source>
        <translation>Save &amp; Continue</translation>
    </message>
    <message>
        <source>即将对 &lt;b&gt;%1&lt;/b&gt; 进行烧录，
该操作将 &lt;font color='#D32F2F'&gt;清除数据卡上的全部数据&lt;/font&gt;。</source>
        <translation>About to flash &lt;b&gt;%1&lt;/b&gt;.
This operation will &lt;font color='#D32F2F'&gt;erase all data on the storage card&lt;/font&gt;.</translation>
    </message>
    <message>
        <source>启用 SSH</source>
        <translation>Enable SSH</translation>
    </message>
    <message>
        <source>国家代码:</source>
        <translation>Country Code:</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>所选存储设备</source>
        <translation>the selected storage device</translation>
    </message>
    <message>
        <source>所选存储设备已被移除或更换，请返回上一步重新选择。</source>
        <translation>The chosen storage device was removed or replaced. Please go back and choose it again.</translation>
    </message>
    <message>
        <source>显示密码</source>
        <translation>Show Password</translation>
    </message>
    <message>
        <source>用户名</source>
        <translation>Username</translation>
    </message>
    <message>
        <source>确认烧录</source>
        <translation>Confirm Write</translation>
    </message>
    <message>
        <source>系统配置</source>
        <translation>System Configuration</translation>
    </message>
    <message>
        <source>设置主机名</source>
        <translation>Set Hostname</translation>
    </message>
    <message>
        <source>设置时区</source>
        <translation>Set Timezone</translation>
    </message>
    <message>
        <source>设置用户名和密码</source>
        <translation>Set Username and Password</translation>
    </message>
    <message>
        <source>请确认已选择正确的存储卡，此操作不可撤销。</source>
        <translation>Please confirm you have selected the correct storage card. This operation cannot be undone.</translation>
    </message>
    <message>
        <source>跳过配置</source>
        <translation>Skip</translation>
    </message>
    <message>
        <source>配置 WiFi 网络</source>
        <translation>Configure WiFi Network</translation>
    </message>
    <message>
        <source>隐藏密码</source>
        <translation>Hide Password</translation>
    </message>
    <message>
        <source>您填写的设置不会写入存储卡。</source>
        <translation>The settings you entered are not written to the card.</translation>
    </message>
    <message>
        <source>这些设置不会写入存储卡，机器人启动时使用镜像自带的设置（可跳过）</source>
        <translation>These settings are not written to the card: the robot starts with the image's own settings (optional)</translation>
    </message>
</context>
<context>
    <name>DeviceSelectionStep</name>
    <message>
        <source>← 请选择一个设备查看详情</source>
        <translation>← Select a device to view details</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>其他设备</source>
        <translation>Other Device</translation>
    </message>
    <message>
        <source>机器狗</source>
        <translation>Robot Dog</translation>
    </message>
    <message>
        <source>机械臂</source>
        <translation>Robot Arm</translation>
    </message>
    <message>
        <source>请选择您的Tavix机器人型号</source>
        <translation>Please select your Tavix robot model</translation>
    </message>
    <message>
        <source>轮式机器人</source>
        <translation>Wheeled Robot</translation>
    </message>
    <message>
        <source>选择设备</source>
        <translation>Select Device</translation>
    </message>
    <message>
        <source>📄 &lt;a href='%1'&gt;查看产品文档&lt;/a&gt;</source>
        <translation>📄 &lt;a href='%1'&gt;View Documentation&lt;/a&gt;</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>DeviceWrapper</name>
    <message>
        <source>The GPT partition table is corrupt: neither the primary nor the backup table passes its checks</source>
        <translation>The GPT partition table is corrupt: neither the primary nor the backup table passes its checks</translation>
    </message>
</context>
<context>
    <name>DeviceWrapperFatPartition</name>
    <message>
        <source>Corrupt file system. A directory holds more than %1 entries</source>
        <translation>Corrupt file system. A directory holds more than %1 entries</translation>
    </message>
    <message>
        <source>Directory full: a directory holds at most %1 entries</source>
        <translation>Directory full: a directory holds at most %1 entries</translation>
    </message>
    <message>
        <source>The file %1 on the boot partition is too large: %2 bytes, at most %3 are read</source>
        <translation>The file %1 on the boot partition is too large: %2 bytes, at most %3 are read</translation>
    </message>
</context>
<context>
    <name>DoneStep</name>
    <message>
        <source>ESP32 固件已成功烧录。
请重启您的机器人以应用新固件。</source>
        <translation>The ESP32 firmware has been written successfully.
Please restart your robot to apply the new firmware.</translation>
    </message>
    <message>
        <source>固件: </source>
        <translation>Firmware: </translation>
    </message>
    <message>
        <source>操作完成！</source>
        <translation>Complete!</translation>
    </message>
    <message>
        <source>目标: </source>
        <translation>Target: </translation>
    </message>
    <message>
        <source>系统镜像已成功烧录到存储设备。
您现在可以安全地移除 SD 卡并插入设备中。</source>
        <translation>The system image has been written to the storage device.
You can now safely remove the SD card and insert it into your device.</translation>
    </message>
    <message>
        <source>设备: </source>
        <translation>Device: </translation>
    </message>
    <message>
        <source>返回首页</source>
        <translation>Home</translation>
    </message>
    <message>
        <source>镜像: </source>
        <translation>Image: </translation>
    </message>
</context>
<context>
    <name>DownloadExtractThread</name>
    <message>
        <source>A %1 archive cannot be written while downloading: its format can only be read from a complete file, not from a stream.</source>
        <translation>A %1 archive cannot be written while downloading: its format can only be read from a complete file, not from a stream.</translation>
    </message>
    <message>
        <source>Error changing to directory '%1'</source>
        <translation>Error changing to directory '%1'</translation>
    </message>
    <message>
        <source>Error extracting archive: %1</source>
        <translation>Error extracting archive: %1</translation>
    </message>
    <message>
        <source>Error mounting FAT32 partition</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Error mounting FAT32 partition</translation>
    </message>
    <message>
        <source>Failed to acquire write buffer slot</source>
        <translation>Failed to acquire write buffer slot</translation>
    </message>
    <message>
        <source>Operating system did not mount FAT32 partition</source>
        <translation>Operating system did not mount FAT32 partition</translation>
    </message>
    <message>
        <source>The archive's first entry, &quot;%1&quot; (%2 bytes), is not the image of %3 bytes.&lt;br&gt;The image must be the first entry of the archive.</source>
        <translation>The archive's first entry, &quot;%1&quot; (%2 bytes), is not the image of %3 bytes.&lt;br&gt;The image must be the first entry of the archive.</translation>
    </message>
    <message>
        <source>The archive's first entry, &quot;%1&quot; (%2 bytes), is not the image.&lt;br&gt;The image must be the first entry of the archive.</source>
        <translation>The archive's first entry, &quot;%1&quot; (%2 bytes), is not the image.&lt;br&gt;The image must be the first entry of the archive.</translation>
    </message>
    <message>
        <source>The download has stalled.

No data received for 30 seconds. This could be caused by:
• Network connection lost or unstable
• Remote server became unresponsive
• Firewall or proxy blocking the connection

Please check your network connection and try again.</source>
        <translation>The download has stalled.

No data received for 30 seconds. This could be caused by:
• Network connection lost or unstable
• Remote server became unresponsive
• Firewall or proxy blocking the connection

Please check your network connection and try again.</translation>
    </message>
    <message>
        <source>The write operation has stalled.

No data has been written for 30 seconds. This could be caused by:
• Storage device disconnected or unresponsive
• Device has failed or is faulty
• System resource exhaustion

Please check the storage device and try again.</source>
        <translation>The write operation has stalled.

No data has been written for 30 seconds. This could be caused by:
• Storage device disconnected or unresponsive
• Device has failed or is faulty
• System resource exhaustion

Please check the storage device and try again.</translation>
    </message>
</context>
<context>
    <name>DownloadThread</name>
    <message>
        <source>Access denied error while writing file to disk.</source>
        <translation>Access denied error while writing file to disk.</translation>
    </message>
    <message>
        <source>Cached file is corrupt. SHA256 hash does not match expected value.&lt;br&gt;The cache file will be removed and the download will restart.</source>
        <translation>Cached file is corrupt. SHA256 hash does not match expected value.&lt;br&gt;The cache file will be removed and the download will restart.</translation>
    </message>
    <message>
        <source>Cannot open storage device '%1'.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Cannot open storage device '%1'.</translation>
    </message>
    <message>
        <source>Cannot open storage device '%1'. Please run with elevated privileges (sudo).</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Cannot open storage device '%1'. Please run with elevated privileges (sudo).</translation>
    </message>
    <message>
        <source>Cleaning disk (legacy method)...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Cleaning disk (legacy method)...</translation>
    </message>
    <message>
        <source>Cleaning disk...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Cleaning disk...</translation>
    </message>
    <message>
        <source>Cleaning up boot partition...</source>
        <translation>Cleaning up boot partition...</translation>
    </message>
    <message>
        <source>Controlled Folder Access seems to be enabled. Please add olvn-obrel.exe to the list of allowed apps and try again.</source>
        <translation>Controlled Folder Access seems to be enabled. Please add olvn-obrel.exe to the list of allowed apps and try again.</translation>
    </message>
    <message>
        <source>Creating boot.img...</source>
        <translation>Creating boot.img...</translation>
    </message>
    <message>
        <source>Creating signed boot image...</source>
        <translation>Creating signed boot image...</translation>
    </message>
    <message>
        <source>Customising OS...</source>
        <translation>Customising OS...</translation>
    </message>
    <message>
        <source>Disk is full. Please use a larger storage device.</source>
        <translation>Disk is full. Please use a larger storage device.</translation>
    </message>
    <message>
        <source>Download appears to be corrupt. SHA256 hash does not match.&lt;br&gt;Expected: %1&lt;br&gt;Actual: %2&lt;br&gt;Please check your network connection and try again.</source>
        <translation>Download appears to be corrupt. SHA256 hash does not match.&lt;br&gt;Expected: %1&lt;br&gt;Actual: %2&lt;br&gt;Please check your network connection and try again.</translation>
    </message>
    <message>
        <source>Error closing storage device.

The device may have been disconnected.</source>
        <translation>Error closing storage device.

The device may have been disconnected.</translation>
    </message>
    <message>
        <source>Error downloading: %1</source>
        <translation>Error downloading: %1</translation>
    </message>
    <message>
        <source>Error flushing data to storage device.

The device may have been disconnected or is not responding.</source>
        <translation>Error flushing data to storage device.

The device may have been disconnected or is not responding.</translation>
    </message>
    <message>
        <source>Error getting storage device size.

The device may not be properly recognized.</source>
        <translation>Error getting storage device size.

The device may not be properly recognized.</translation>
    </message>
    <message>
        <source>Error opening disk device '%1'</source>
        <translation>Error opening disk device '%1'</translation>
    </message>
    <message>
        <source>Error opening disk device '%1': the device is in use. A file system on it may have been mounted again, or another application holds it open.

Please close any applications using the disk and try again.</source>
        <translation>Error opening disk device '%1': the device is in use. A file system on it may have been mounted again, or another application holds it open.

Please close any applications using the disk and try again.</translation>
    </message>
    <message>
        <source>Error reading from storage device during %1.

The device may have been disconnected or is malfunctioning.</source>
        <translation>Error reading from storage device during %1.

The device may have been disconnected or is malfunctioning.</translation>
    </message>
    <message>
        <source>Error reading from storage.&lt;br&gt;SD card may be broken.</source>
        <translation>Error reading from storage.&lt;br&gt;SD card may be broken.</translation>
    </message>
    <message>
        <source>Error seeking on storage device during %1.

The device may be malfunctioning or disconnected.</source>
        <translation>Error seeking on storage device during %1.

The device may be malfunctioning or disconnected.</translation>
    </message>
    <message>
        <source>Error syncing data to storage device.

The device may have been disconnected or is not responding. Data may not have been fully written.</source>
        <translation>Error syncing data to storage device.

The device may have been disconnected or is not responding. Data may not have been fully written.</translation>
    </message>
    <message>
        <source>Error writing to storage device during %1.

This could be caused by:
• Device disconnected or became unresponsive
• Device is full or write-protected
• Hardware failure or bad sectors

Please check the device and try again.</source>
        <translation>Error writing to storage device during %1.

This could be caused by:
• Device disconnected or became unresponsive
• Device is full or write-protected
• Hardware failure or bad sectors

Please check the device and try again.</translation>
    </message>
    <message>
        <source>Error writing to storage device.

Some writes failed to complete. This could be caused by:
• Storage device disconnected during write
• Device is full or write-protected
• Hardware failure

Please check the device and try again.</source>
        <translation>Error writing to storage device.

Some writes failed to complete. This could be caused by:
• Storage device disconnected during write
• Device is full or write-protected
• Hardware failure

Please check the device and try again.</translation>
    </message>
    <message>
        <source>Error writing to storage device. Please check if the device is writable, has sufficient space, and is not write-protected.</source>
        <translation>Error writing to storage device. Please check if the device is writable, has sufficient space, and is not write-protected.</translation>
    </message>
    <message>
        <source>Error: Multiple partitions found on disk. Please ensure the disk is completely clean.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Error: Multiple partitions found on disk. Please ensure the disk is completely clean.</translation>
    </message>
    <message>
        <source>Extracting boot partition files...</source>
        <translation>Extracting boot partition files...</translation>
    </message>
    <message>
        <source>Failed to allocate buffer for MBR zeroing.

The system may be low on memory.</source>
        <translation>Failed to allocate buffer for MBR zeroing.

The system may be low on memory.</translation>
    </message>
    <message>
        <source>Failed to create boot.img</source>
        <translation>Failed to create boot.img</translation>
    </message>
    <message>
        <source>Failed to create secure boot files</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Failed to create secure boot files</translation>
    </message>
    <message>
        <source>Failed to create temporary directory</source>
        <translation>Failed to create temporary directory</translation>
    </message>
    <message>
        <source>Failed to extract boot partition files</source>
        <translation>Failed to extract boot partition files</translation>
    </message>
    <message>
        <source>Failed to generate boot.sig</source>
        <translation>Failed to generate boot.sig</translation>
    </message>
    <message>
        <source>Failed to lock storage device.

The device may be in use by another application. Please close any applications using this device and try again.</source>
        <translation>Failed to lock storage device.

The device may be in use by another application. Please close any applications using this device and try again.</translation>
    </message>
    <message>
        <source>Failed to open storage device.

The device may be in use by another application, or you may not have permission to access it.</source>
        <translation>Failed to open storage device.

The device may be in use by another application, or you may not have permission to access it.</translation>
    </message>
    <message>
        <source>Failed to read boot.img</source>
        <translation>Failed to read boot.img</translation>
    </message>
    <message>
        <source>Failed to read boot.sig</source>
        <translation>Failed to read boot.sig</translation>
    </message>
    <message>
        <source>Failed to unmount disk '%1'.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Failed to unmount disk '%1'.</translation>
    </message>
    <message>
        <source>Failed to unmount disk '%1'. Please close any applications using the disk and try again.</source>
        <translation>Failed to unmount disk '%1'. Please close any applications using the disk and try again.</translation>
    </message>
    <message>
        <source>Failed to unmount disk '%1': the system did not grant access to it. Please accept the system's authorisation prompt, or check that your user may unmount this disk, and try again.</source>
        <translation>Failed to unmount disk '%1': the system did not grant access to it. Please accept the system's authorisation prompt, or check that your user may unmount this disk, and try again.</translation>
    </message>
    <message>
        <source>Failed to write secure boot files: %1</source>
        <translation>Failed to write secure boot files: %1</translation>
    </message>
    <message>
        <source>I/O device error. The storage device may have been disconnected or is malfunctioning.</source>
        <translation>I/O device error. The storage device may have been disconnected or is malfunctioning.</translation>
    </message>
    <message>
        <source>Invalid disk parameter. The storage device may not be properly recognized. Please try reconnecting the device.</source>
        <translation>Invalid disk parameter. The storage device may not be properly recognized. Please try reconnecting the device.</translation>
    </message>
    <message>
        <source>Local file is corrupt or has incorrect SHA256 hash.&lt;br&gt;Expected: %1&lt;br&gt;Actual: %2</source>
        <translation>Local file is corrupt or has incorrect SHA256 hash.&lt;br&gt;Expected: %1&lt;br&gt;Actual: %2</translation>
    </message>
    <message>
        <source>Media error detected. The storage device may be damaged or counterfeit. Please try a different device.</source>
        <translation>Media error detected. The storage device may be damaged or counterfeit. Please try a different device.</translation>
    </message>
    <message>
        <source>No RSA key configured for secure boot. Please select a key in App Options.</source>
        <translation>No RSA key configured for secure boot. Please select a key in App Options.</translation>
    </message>
    <message>
        <source>No boot files found to package</source>
        <translation>No boot files found to package</translation>
    </message>
    <message>
        <source>Opening drive...</source>
        <translation>Opening drive...</translation>
    </message>
    <message>
        <source>Please verify if 'Tavix Obrel' is allowed access to 'removable volumes' in privacy settings (under 'files and folders' or alternatively give it 'full disk access').</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Please verify if 'Tavix Obrel' is allowed access to 'removable volumes' in privacy settings (under 'files and folders' or alternatively give it 'full disk access').</translation>
    </message>
    <message>
        <source>Please verify that 'Tavix Obrel' is allowed to access the device: accept the system's authorisation prompt, or check the permissions of the device node.</source>
        <translation>Please verify that 'Tavix Obrel' is allowed to access the device: accept the system's authorisation prompt, or check the permissions of the device node.</translation>
    </message>
    <message>
        <source>RSA key file not found: %1</source>
        <translation>RSA key file not found: %1</translation>
    </message>
    <message>
        <source>Signing boot image...</source>
        <translation>Signing boot image...</translation>
    </message>
    <message>
        <source>Starting download...</source>
        <translation>Starting download...</translation>
    </message>
    <message>
        <source>Storage device responding slowly. Restarting in compatibility mode...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Storage device responding slowly. Restarting in compatibility mode...</translation>
    </message>
    <message>
        <source>Storage device timed out during %1.

The device is not responding. This may indicate:
• Device was disconnected
• Device has failed
• Driver or system issue

Please disconnect and reconnect the device, then try again.</source>
        <translation>Storage device timed out during %1.

The device is not responding. This may indicate:
• Device was disconnected
• Device has failed
• Driver or system issue

Please disconnect and reconnect the device, then try again.</translation>
    </message>
    <message>
        <source>Syncing deletions to disk...</source>
        <translation>Syncing deletions to disk...</translation>
    </message>
    <message>
        <source>The disk is write-protected. Please check if the disk has a physical write-protect switch or is read-only.</source>
        <translation>The disk is write-protected. Please check if the disk has a physical write-protect switch or is read-only.</translation>
    </message>
    <message>
        <source>The disk may be write-protected or in use by another application. Please ensure the disk is not mounted and try again.</source>
        <translation>The disk may be write-protected or in use by another application. Please ensure the disk is not mounted and try again.</translation>
    </message>
    <message>
        <source>The image does not fit on the storage device '%1': the image needs %2 bytes (%3), the device holds %4 bytes (%5).

Nothing has been written to it. Please use a larger storage device.</source>
        <translation>The image does not fit on the storage device '%1': the image needs %2 bytes (%3), the device holds %4 bytes (%5).

Nothing has been written to it. Please use a larger storage device.</translation>
    </message>
    <message>
        <source>The server did not continue the interrupted download where it broke off. The download was stopped so that the image is not corrupted.</source>
        <translation>The server did not continue the interrupted download where it broke off. The download was stopped so that the image is not corrupted.</translation>
    </message>
    <message>
        <source>The server redirected the secure (https) download to an insecure (http) address. The redirect was refused.</source>
        <translation>The server redirected the secure (https) download to an insecure (http) address. The redirect was refused.</translation>
    </message>
    <message>
        <source>The storage device '%1' is no longer the disk that was chosen: it was removed or replaced by another one. Nothing has been written to it.

Please choose the storage device again.</source>
        <translation>The storage device '%1' is no longer the disk that was chosen: it was removed or replaced by another one. Nothing has been written to it.

Please choose the storage device again.</translation>
    </message>
    <message>
        <source>The storage device is not responding. This may indicate:
• The device was disconnected
• The device has failed
• A driver or system issue

Please disconnect and reconnect the device, then try again.</source>
        <translation>The storage device is not responding. This may indicate:
• The device was disconnected
• The device has failed
• A driver or system issue

Please disconnect and reconnect the device, then try again.</translation>
    </message>
    <message>
        <source>Timeout writing to end of storage device.

This may indicate a counterfeit SD card with fake capacity.

Please try a different storage device.</source>
        <translation>Timeout writing to end of storage device.

This may indicate a counterfeit SD card with fake capacity.

Please try a different storage device.</translation>
    </message>
    <message>
        <source>Unknown storage error during %1.

Please try again or use a different storage device.</source>
        <translation>Unknown storage error during %1.

Please try again or use a different storage device.</translation>
    </message>
    <message>
        <source>Unmounting drive...</source>
        <translation>Unmounting drive...</translation>
    </message>
    <message>
        <source>Unmounting volumes...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Unmounting volumes...</translation>
    </message>
    <message>
        <source>Verifying write failed. Contents of SD card is different from what was written to it.</source>
        <translation>Verifying write failed. Contents of SD card is different from what was written to it.</translation>
    </message>
    <message>
        <source>Waiting for drive to become available... (%1s)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Waiting for drive to become available... (%1s)</translation>
    </message>
    <message>
        <source>Write error while trying to zero out last part of card.

This could indicate the card is advertising wrong capacity (possible counterfeit).

Please try a different storage device.</source>
        <translation>Write error while trying to zero out last part of card.

This could indicate the card is advertising wrong capacity (possible counterfeit).

Please try a different storage device.</translation>
    </message>
    <message>
        <source>Writing customization files...</source>
        <translation>Writing customization files...</translation>
    </message>
    <message>
        <source>Writing image...</source>
        <translation>Writing image...</translation>
    </message>
    <message>
        <source>Writing signed boot files...</source>
        <translation>Writing signed boot files...</translation>
    </message>
    <message>
        <source>Zero'ing out end of drive...</source>
        <translation>Zero'ing out end of drive...</translation>
    </message>
    <message>
        <source>Zero'ing out first and last MB of drive...</source>
        <translation>Zero'ing out first and last MB of drive...</translation>
    </message>
    <message>
        <source>final flush</source>
        <translation>final flush</translation>
    </message>
    <message>
        <source>final sync</source>
        <translation>final sync</translation>
    </message>
    <message>
        <source>flush</source>
        <translation>flush</translation>
    </message>
    <message>
        <source>getting device size</source>
        <translation>getting device size</translation>
    </message>
    <message>
        <source>preparing storage device</source>
        <translation>preparing storage device</translation>
    </message>
    <message>
        <source>storage operation</source>
        <translation>storage operation</translation>
    </message>
    <message>
        <source>sync</source>
        <translation>sync</translation>
    </message>
    <message>
        <source>writing partition table</source>
        <translation>writing partition table</translation>
    </message>
    <message>
        <source>Refused image source %1: images are only downloaded over HTTPS.</source>
        <translation>Refused image source %1: images are only downloaded over HTTPS.</translation>
    </message>
    <message>
        <source>The image changed on the server during the download. The write was stopped; please try again.</source>
        <translation>The image changed on the server during the download. The write was stopped; please try again.</translation>
    </message>
    <message>
        <source>The server sent more data than the catalogue announced for this image (%1 bytes). The write was stopped.</source>
        <translation>The server sent more data than the catalogue announced for this image (%1 bytes). The write was stopped.</translation>
    </message>
    <message>
        <source>The server announced %1 bytes for this image, but the catalogue announced %2 bytes. The write was stopped.</source>
        <translation>The server announced %1 bytes for this image, but the catalogue announced %2 bytes. The write was stopped.</translation>
    </message>
    <message>
        <source>The server did not answer with the image.</source>
        <translation>The server did not answer with the image.</translation>
    </message>
    <message>
        <source>The server sent only %1 of the %2 bytes the catalogue announced for this image. The image is incomplete.</source>
        <translation>The server sent only %1 of the %2 bytes the catalogue announced for this image. The image is incomplete.</translation>
    </message>
    <message>
        <source>The download is too slow to finish: it brought less than %1 KB/s over the last %2 seconds.

Please check your network connection and try again.</source>
        <translation>The download is too slow to finish: it brought less than %1 KB/s over the last %2 seconds.

Please check your network connection and try again.</translation>
    </message>
    <message>
        <source>The image is larger than the catalogue announced: more than %1 bytes once decompressed. The write was stopped.</source>
        <translation>The image is larger than the catalogue announced: more than %1 bytes once decompressed. The write was stopped.</translation>
    </message>
    <message>
        <source>The image does not fit on the storage device: it is larger than the device's %1 bytes. The write was stopped.</source>
        <translation>The image does not fit on the storage device: it is larger than the device's %1 bytes. The write was stopped.</translation>
    </message>
</context>
<context>
    <name>Esp32FlashStep</name>
    <message>
        <source>ESP32 固件升级</source>
        <translation>ESP32 Firmware Upgrade</translation>
    </message>
    <message>
        <source>OTA 无线</source>
        <translation>OTA Wireless</translation>
    </message>
    <message>
        <source>USB 串口</source>
        <translation>USB Serial</translation>
    </message>
    <message>
        <source>上一步</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>升级 %1 的 ESP32 运动控制固件</source>
        <translation>Upgrade the ESP32 motion control firmware of %1</translation>
    </message>
    <message>
        <source>开始升级</source>
        <translation>Start Upgrade</translation>
    </message>
    <message>
        <source>最新</source>
        <translation>Latest</translation>
    </message>
    <message>
        <source>设备 IP:</source>
        <translation>Device IP:</translation>
    </message>
</context>
<context>
    <name>Esp32Flasher</name>
    <message>
        <source>Another flash operation is in progress</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Another flash operation is in progress</translation>
    </message>
    <message>
        <source>ESP32 flash: implementation pending (Task 7)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>ESP32 flash: implementation pending (Task 7)</translation>
    </message>
    <message>
        <source>Flash cancelled</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Flash cancelled</translation>
    </message>
    <message>
        <source>Preparing to flash ESP32...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Preparing to flash ESP32...</translation>
    </message>
</context>
<context>
    <name>Esp32OtaUploader</name>
    <message>
        <source>Another OTA operation is in progress</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Another OTA operation is in progress</translation>
    </message>
    <message>
        <source>OTA cancelled</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA cancelled</translation>
    </message>
    <message>
        <source>OTA failed: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA failed: %1</translation>
    </message>
    <message>
        <source>OTA update successful</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA update successful</translation>
    </message>
    <message>
        <source>OTA upload: implementation pending (Task 7)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>OTA upload: implementation pending (Task 7)</translation>
    </message>
    <message>
        <source>Preparing OTA update...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Preparing OTA update...</translation>
    </message>
</context>
<context>
    <name>ImageSelectionStep</name>
    <message>
        <source>上一步</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>下载: </source>
        <translation>Download: </translation>
    </message>
    <message>
        <source>最新</source>
        <translation>Latest</translation>
    </message>
    <message>
        <source>解压后: </source>
        <translation>Extracted: </translation>
    </message>
    <message>
        <source>选择要烧录到 %1 的系统镜像</source>
        <translation>Select the system image to write to %1</translation>
    </message>
    <message>
        <source>选择镜像</source>
        <translation>Select Image</translation>
    </message>
</context>
<context>
    <name>LocalFileExtractThread</name>
    <message>
        <source>Error opening image file</source>
        <translation>Error opening image file</translation>
    </message>
    <message>
        <source>Error reading from image file</source>
        <translation>Error reading from image file</translation>
    </message>
    <message>
        <source>Error writing to device</source>
        <translation>Error writing to device</translation>
    </message>
    <message>
        <source>Failed to read complete image file</source>
        <translation>Failed to read complete image file</translation>
    </message>
    <message>
        <source>Opening image file...</source>
        <translation>Opening image file...</translation>
    </message>
    <message>
        <source>Starting extraction...</source>
        <translation>Starting extraction...</translation>
    </message>
</context>
<context>
    <name>MacFile</name>
    <message>
        <source>Olvane Obrel needs to access the disk to write the image.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Olvane Obrel needs to access the disk to write the image.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Disk cleaning operation timed out. The disk may be in use by another application.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Disk cleaning operation timed out. The disk may be in use by another application.</translation>
    </message>
    <message>
        <source>Failed to clean disk after %1 attempts. %2</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Failed to clean disk after %1 attempts. %2</translation>
    </message>
    <message>
        <source>Failed to clean disk. Error: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Failed to clean disk. Error: %1</translation>
    </message>
    <message>
        <source>Failed to clear partition table. Error code: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Failed to clear partition table. Error code: %1</translation>
    </message>
    <message>
        <source>Failed to open disk for cleaning. Error code: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Failed to open disk for cleaning. Error code: %1</translation>
    </message>
    <message>
        <source>Failed to start disk cleanup utility. Please ensure you have administrator privileges.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Failed to start disk cleanup utility. Please ensure you have administrator privileges.</translation>
    </message>
    <message>
        <source>Internal SD card reader</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Internal SD card reader</translation>
    </message>
    <message>
        <source>Invalid Windows physical drive path: %1</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Invalid Windows physical drive path: %1</translation>
    </message>
    <message>
        <source>Loopback device (%1)</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Loopback device (%1)</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Unknown error</translation>
    </message>
</context>
<context>
    <name>SecureBoot</name>
    <message>
        <source>The boot partition's files are larger than %1 MiB together, too large for a signed boot image</source>
        <translation>The boot partition's files are larger than %1 MiB together, too large for a signed boot image</translation>
    </message>
</context>
<context>
    <name>StorageSelectionStep</name>
    <message>
        <source>上一步</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>写入此设备将导致系统无法启动！确定要继续吗？</source>
        <translation>Writing to this device may prevent the system from booting! Are you sure you want to continue?</translation>
    </message>
    <message>
        <source>勾选后将隐藏包含操作系统的磁盘，避免误操作</source>
        <translation>When checked, disks containing operating systems will be hidden to prevent accidental operation</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>只读</source>
        <translation>Read-Only</translation>
    </message>
    <message>
        <source>将烧录:</source>
        <translation>Will write:</translation>
    </message>
    <message>
        <source>您选择的设备可能包含操作系统文件：</source>
        <translation>The device you selected may contain operating system files:</translation>
    </message>
    <message>
        <source>我确定，继续选择</source>
        <translation>I understand, continue</translation>
    </message>
    <message>
        <source>所选存储设备已被移除或更换，请重新选择。</source>
        <translation>The chosen storage device was removed or replaced. Please choose it again.</translation>
    </message>
    <message>
        <source>未检测到可用的存储设备
请插入 SD 卡或 USB 存储设备</source>
        <translation>No storage device found
Please insert an SD card or a USB storage device</translation>
    </message>
    <message>
        <source>注意：目标设备上的所有数据将被清除！</source>
        <translation>Warning: All data on the target device will be erased!</translation>
    </message>
    <message>
        <source>系统盘</source>
        <translation>System</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>设备列表刚刚发生变化，请再次选择。</source>
        <translation>The list of devices has just changed. Please choose again.</translation>
    </message>
    <message>
        <source>设备扫描出错：</source>
        <translation>Device scan error: </translation>
    </message>
    <message>
        <source>选择存储设备</source>
        <translation>Select Storage</translation>
    </message>
    <message>
        <source>选择要写入镜像的 SD 卡或存储设备</source>
        <translation>Select the SD card or storage device to write the image to</translation>
    </message>
    <message>
        <source>隐藏系统驱动盘</source>
        <translation>Hide system drives</translation>
    </message>
</context>
<context>
    <name>TaskSelectionStep</name>
    <message>
        <source>上一步</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>下一步</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>头部（系统镜像）</source>
        <translation>Head (System Image)</translation>
    </message>
    <message>
        <source>敬请期待</source>
        <translation>Coming Soon</translation>
    </message>
    <message>
        <source>烧录Olvane操作系统镜像到 SD 卡或 eMMC</source>
        <translation>Write Olvane OS image to SD card or eMMC</translation>
    </message>
    <message>
        <source>请选择要更新 %1 的哪个部分</source>
        <translation>Please select which part of %1 to update</translation>
    </message>
    <message>
        <source>身体（ESP32 固件）</source>
        <translation>Body (ESP32 Firmware)</translation>
    </message>
    <message>
        <source>选择更新部位</source>
        <translation>Select Update Target</translation>
    </message>
    <message>
        <source>通过 USB 或 OTA 升级 ESP32 运动控制固件</source>
        <translation>Upgrade ESP32 motion control firmware via USB or OTA</translation>
    </message>
</context>
<context>
    <name>TavixDialogButtons</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>TavixImageWriter</name>
    <message>
        <source>A previous write is still finishing. Please try again in a moment.</source>
        <translation>A previous write is still finishing. Please try again in a moment.</translation>
    </message>
    <message>
        <source>Downloading and writing image...</source>
        <translation>Downloading and writing image...</translation>
    </message>
    <message>
        <source>Finalizing...</source>
        <translation>Finalizing...</translation>
    </message>
    <message>
        <source>No destination device selected</source>
        <translation>No destination device selected</translation>
    </message>
    <message>
        <source>No image source selected</source>
        <translation>No image source selected</translation>
    </message>
    <message>
        <source>Operation cancelled</source>
        <translation>Operation cancelled</translation>
    </message>
    <message>
        <source>Preparing to write...</source>
        <translation>Preparing to write...</translation>
    </message>
    <message>
        <source>Reading from cache...</source>
        <translation>Reading from cache...</translation>
    </message>
    <message>
        <source>The storage device '%1' is no longer available: it was removed or replaced by another one.

Please choose the storage device again.</source>
        <translation>The storage device '%1' is no longer available: it was removed or replaced by another one.

Please choose the storage device again.</translation>
    </message>
    <message>
        <source>The write stopped unexpectedly.</source>
        <translation>The write stopped unexpectedly.</translation>
    </message>
    <message>
        <source>Verifying written data...</source>
        <translation>Verifying written data...</translation>
    </message>
    <message>
        <source>Write successful</source>
        <translation>Write successful</translation>
    </message>
    <message>
        <source>Writing from cache...</source>
        <translation>Writing from cache...</translation>
    </message>
    <message>
        <source>Writing image to device...</source>
        <translation>Writing image to device...</translation>
    </message>
</context>
<context>
    <name>UpdateDownloader</name>
    <message>
        <source>Cannot open file for writing: %1</source>
        <translation>Cannot open file for writing: %1</translation>
    </message>
    <message>
        <source>Download cancelled</source>
        <translation>Download cancelled</translation>
    </message>
    <message>
        <source>Download cancelled by user</source>
        <translation>Download cancelled by user</translation>
    </message>
    <message>
        <source>Download complete</source>
        <translation>Download complete</translation>
    </message>
    <message>
        <source>Download failed: %1</source>
        <translation>Download failed: %1</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Downloading...</translation>
    </message>
    <message>
        <source>Downloading... %1 MB</source>
        <translation>Downloading... %1 MB</translation>
    </message>
    <message>
        <source>Downloading... %1%</source>
        <translation>Downloading... %1%</translation>
    </message>
    <message>
        <source>Failed to start installer</source>
        <translation>Failed to start installer</translation>
    </message>
    <message>
        <source>Failed to start installer: %1</source>
        <translation>Failed to start installer: %1</translation>
    </message>
    <message>
        <source>Insecure redirect refused: %1</source>
        <translation>Insecure redirect refused: %1</translation>
    </message>
    <message>
        <source>Installer started. Please close this app to continue.</source>
        <translation>Installer started. Please close this app to continue.</translation>
    </message>
    <message>
        <source>Invalid URL: %1</source>
        <translation>Invalid URL: %1</translation>
    </message>
    <message>
        <source>No data received for %1 seconds</source>
        <translation>No data received for %1 seconds</translation>
    </message>
    <message>
        <source>No downloaded file to install</source>
        <translation>No downloaded file to install</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>Refused download address %1: installers are only downloaded over HTTPS.</source>
        <translation>Refused download address %1: installers are only downloaded over HTTPS.</translation>
    </message>
    <message>
        <source>Server replied with HTTP status %1</source>
        <translation>Server replied with HTTP status %1</translation>
    </message>
    <message>
        <source>Starting installer...</source>
        <translation>Starting installer...</translation>
    </message>
    <message>
        <source>The installer is too large: more than %1 bytes.</source>
        <translation>The installer is too large: more than %1 bytes.</translation>
    </message>
</context>
<context>
    <name>WriteProgressWatchdog</name>
    <message>
        <source>Storage device not responding. Restarting in compatibility mode...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Storage device not responding. Restarting in compatibility mode...</translation>
    </message>
    <message>
        <source>Switched to compatibility mode - write continuing...</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Switched to compatibility mode - write continuing...</translation>
    </message>
    <message>
        <source>Write stalled - no progress for %1 seconds.

Please check your storage device and try again.</source>
        <translatorcomment>Not looked up by this application; kept so the catalogue stays complete.</translatorcomment>
        <translation>Write stalled - no progress for %1 seconds.

Please check your storage device and try again.</translation>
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
        <translation>Back</translation>
    </message>
    <message>
        <source>下载进度</source>
        <translation>Download Progress</translation>
    </message>
    <message>
        <source>写入进度</source>
        <translation>Write Progress</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>正在准备下载链接...</source>
        <translation>Preparing download link...</translation>
    </message>
    <message>
        <source>获取下载链接失败：</source>
        <translation>Failed to get download link: </translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>验证进度</source>
        <translation>Verify Progress</translation>
    </message>
    <message>
        <source>正在从缓存读取...</source>
        <translation>Reading from cache...</translation>
    </message>
    <message>
        <source>读取缓存</source>
        <translation>Cache Read Progress</translation>
    </message>
    <message>
        <source>返回首页</source>
        <translation>Home</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Tavix Obrel 有新版本可用！</source>
        <translation>A new version of Tavix Obrel is available!</translation>
    </message>
    <message>
        <source>不再提示此版本</source>
        <translation>Don't show again for this version</translation>
    </message>
    <message>
        <source>发现新版本</source>
        <translation>New Version Available</translation>
    </message>
    <message>
        <source>取消下载</source>
        <translation>Cancel Download</translation>
    </message>
    <message>
        <source>当前版本必须更新</source>
        <translation>This version must be updated</translation>
    </message>
    <message>
        <source>当前版本：</source>
        <translation>Current version: </translation>
    </message>
    <message>
        <source>暂无更新说明</source>
        <translation>No release notes available</translation>
    </message>
    <message>
        <source>稍后提醒</source>
        <translation>Remind Later</translation>
    </message>
    <message>
        <source>立即下载</source>
        <translation>Download Now</translation>
    </message>
    <message>
        <source>立即安装</source>
        <translation>Install Now</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
</context>
</TS>
